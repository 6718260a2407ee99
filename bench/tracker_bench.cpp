// The change tracker's own costs: stamping damage and answering a region's question
// on a 1920x1080 grid (8160 tiles).
#include "hub/change_tracker.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_MarkWholeScreen(benchmark::State& state) {
    pylk::ChangeTracker tracker;
    pylk::reset_change_tracker(tracker, 1920, 1080);
    std::vector<pylk::DirtyRect> rects{{0, 0, 1920, 1080}};
    for (auto _ : state) pylk::mark_damage(tracker, rects);
}
BENCHMARK(BM_MarkWholeScreen);

void BM_MarkTypingDamage(benchmark::State& state) {
    pylk::ChangeTracker tracker;
    pylk::reset_change_tracker(tracker, 1920, 1080);
    // A caret and a word being typed: two small rectangles.
    std::vector<pylk::DirtyRect> rects{{400, 300, 402, 318}, {300, 300, 400, 318}};
    for (auto _ : state) pylk::mark_damage(tracker, rects);
}
BENCHMARK(BM_MarkTypingDamage);

void BM_LastChangeInRegion(benchmark::State& state) {
    pylk::ChangeTracker tracker;
    pylk::reset_change_tracker(tracker, 1920, 1080);
    const auto side = static_cast<std::uint32_t>(state.range(0));
    const std::optional<pylk::Region> region = pylk::Region{100, 100, side, side};
    for (auto _ : state) benchmark::DoNotOptimize(pylk::last_change_in(tracker, region));
}
BENCHMARK(BM_LastChangeInRegion)->Arg(16)->Arg(256)->Arg(1080);

void BM_LastChangeWholeScreen(benchmark::State& state) {
    pylk::ChangeTracker tracker;
    pylk::reset_change_tracker(tracker, 1920, 1080);
    for (auto _ : state) benchmark::DoNotOptimize(pylk::last_change_in(tracker, std::nullopt));
}
BENCHMARK(BM_LastChangeWholeScreen);

}  // namespace

BENCHMARK_MAIN();
