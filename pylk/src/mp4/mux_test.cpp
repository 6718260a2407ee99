#include "mp4/mux.h"

#include "encoder/stripe_encoder.h"
#include "support/mp4_boxes.h"
#include "support/os.h"
#include "support/process.h"
#include "support/synthetic_frames.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <optional>

using pylk::Bytes;
using pylk::RecordedFrame;
using test_support::walk_mp4;

namespace {

using Unit = std::vector<std::uint8_t>;

const Unit aud{0x09, 0xF0};
const Unit sps_high{0x67, 100, 0, 31, 0xAC, 0xD9};
const Unit sps_main{0x67, 77, 0x40, 30, 0xEC};
const Unit pps{0x68, 0xEB, 0xE3, 0xCB};
const Unit idr{0x65, 0x88, 0x84, 0x21};
const Unit delta{0x41, 0x9A, 0x02};

// A video message: a 16-byte header, then the units behind 4-byte start codes.
RecordedFrame frame(std::initializer_list<Unit> units, std::uint64_t time_ms, bool key) {
    Bytes message(16, 0);
    for (const auto& u : units) {
        message.insert(message.end(), {0, 0, 0, 1});
        message.insert(message.end(), u.begin(), u.end());
    }
    return RecordedFrame{pylk::make_shared_bytes(std::move(message)), 16, time_ms, key};
}

RecordedFrame keyframe(std::uint64_t time_ms, const Unit& sps = sps_high) {
    return frame({aud, sps, pps, idr}, time_ms, true);
}

std::vector<Unit> units_of(std::span<const std::uint8_t> data) {
    std::vector<Unit> out;
    for (auto u : pylk::split_annexb(data)) out.emplace_back(u.begin(), u.end());
    return out;
}

TEST(SplitAnnexb, FindsTheUnitsBetweenStartCodes) {
    struct Case {
        const char* name;
        Unit data;
        std::vector<Unit> units;
    };
    const std::vector<Case> cases = {
        {"too short", {0, 1}, {}},
        {"no start code", {0x65, 1, 2, 3}, {}},
        {"three-byte codes", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2}, {{0x67, 1}, {0x68, 2}}},
        {"four-byte codes give the same units", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}, {{0x67, 1}, {0x68, 2}}},
        {"zeros before a start code leave the unit",
         {0, 0, 1, 0x41, 7, 0, 0, 0, 0, 0, 1, 0x41, 8},
         {{0x41, 7}, {0x41, 8}}},
        {"zeros at the end stay in the last unit", {0, 0, 1, 0x65, 9, 0, 0}, {{0x65, 9, 0, 0}}},
        {"bytes before the first code belong to no unit", {7, 7, 0, 0, 1, 0x65, 1}, {{0x65, 1}}},
        {"empty units are dropped", {0, 0, 1, 0, 0, 1, 0x68, 3}, {{0x68, 3}}},
        {"a unit of two bytes at the end", {0, 0, 1, 0x09, 0xF0}, {{0x09, 0xF0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(units_of(c.data), c.units) << c.name;
}

TEST(MuxMp4, WritesTheBoxesAndSamplesOfTheFrames) {
    using Stts = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    struct Case {
        const char* name;
        std::vector<RecordedFrame> frames;
        std::uint64_t end_ms;
        std::string error;  // or the file's figures:
        Stts stts{};
        std::vector<std::uint32_t> stss{};
        std::uint32_t duration = 0;
    };
    const std::vector<Case> cases = {
        {"one keyframe 40 ms before the end", {keyframe(0)}, 40, "", {{1, 40}}, {1}, 40},
        {"one frame 5 ms before the end lasts 17", {keyframe(10)}, 15, "", {{1, 17}}, {1}, 17},
        {"an end before the last frame still gives 17", {keyframe(50)}, 20, "", {{1, 17}}, {1}, 17},
        {"frames at 0, 33, 66 and the end at 70",
         {keyframe(0), frame({delta}, 33, false), frame({delta}, 66, false)},
         70,
         "",
         {{2, 33}, {1, 17}},
         {1},
         83},
        {"frames in the same millisecond last at least 1",
         {keyframe(5), frame({delta}, 5, false), frame({idr}, 9, true)},
         100,
         "",
         {{1, 1}, {1, 4}, {1, 91}},
         {1, 3},
         96},
        {"a later keyframe is a sync sample",
         {keyframe(0), frame({delta}, 20, false), keyframe(40)},
         80,
         "",
         {{2, 20}, {1, 40}},
         {1, 3},
         80},
        {"no frames", {}, 10, "no frames were recorded"},
        {"a delta frame first",
         {frame({delta}, 0, false), keyframe(10)},
         40,
         "recording doesn't start with a keyframe"},
        {"no SPS", {frame({aud, pps, idr}, 0, true)}, 40, "keyframe without SPS"},
        {"no PPS", {frame({aud, sps_high, idr}, 0, true)}, 40, "keyframe without PPS"},
        {"a short SPS", {frame({Unit{0x67, 100, 0}, pps, idr}, 0, true)}, 40, "bad SPS"},
        {"a keyframe of one delta unit", {frame({delta}, 0, true)}, 40, "keyframe without SPS"},
    };
    for (const auto& c : cases) {
        auto file = pylk::mux_mp4(c.frames, 640, 360, c.end_ms);
        if (!c.error.empty()) {
            ASSERT_FALSE(file) << c.name;
            EXPECT_EQ(file.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(file) << c.name << ": " << file.error();
        auto walk = walk_mp4(*file);
        ASSERT_EQ(walk.error, "") << c.name;
        const auto& s = walk.summary;
        EXPECT_EQ(s.stts, c.stts) << c.name;
        EXPECT_EQ(s.stss, c.stss) << c.name;
        EXPECT_EQ(s.mvhd_duration, c.duration) << c.name;
        EXPECT_EQ(s.timescale, 1000u) << c.name;
        EXPECT_EQ(s.sizes.size(), c.frames.size()) << c.name;
        EXPECT_EQ(std::make_pair(s.width, s.height), std::make_pair(640u, 360u)) << c.name;
        EXPECT_EQ(std::make_pair(s.avc1_width, s.avc1_height), std::make_pair(std::uint16_t(640), std::uint16_t(360)))
            << c.name;
        // Every sample holds the frame's units without parameter sets and delimiters.
        auto samples = test_support::mp4_samples(*file, s);
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            std::vector<Unit> expected;
            for (auto& u : units_of(c.frames[i].data()))
                if (int type = u[0] & 0x1F; type != 7 && type != 8 && type != 9) expected.push_back(u);
            EXPECT_EQ(samples[i], expected) << c.name << ", sample " << i;
        }
    }
}

TEST(MuxMp4, AvcCCarriesTheParameterSetsAndTheHighProfileTail) {
    for (const auto& [sps, tail] : {std::pair{sps_high, true}, std::pair{sps_main, false}}) {
        auto file = pylk::mux_mp4(std::vector{keyframe(0, sps)}, 16, 16, 40);
        ASSERT_TRUE(file) << file.error();
        auto walk = walk_mp4(*file);
        ASSERT_EQ(walk.error, "");
        Unit expected{1, sps[1], sps[2], sps[3], 0xFF, 0xE1, 0, std::uint8_t(sps.size())};
        expected.insert(expected.end(), sps.begin(), sps.end());
        expected.insert(expected.end(), {1, 0, std::uint8_t(pps.size())});
        expected.insert(expected.end(), pps.begin(), pps.end());
        if (tail) expected.insert(expected.end(), {0xFD, 0xF8, 0xF8, 0x00});
        EXPECT_EQ(walk.summary.avcc, expected) << "profile " << int(sps[1]);
        // The first sample is the IDR unit alone behind its length.
        const auto* sample = file->data() + walk.summary.chunk_offset;
        EXPECT_EQ(Unit(sample, sample + 8), (Unit{0, 0, 0, 4, 0x65, 0x88, 0x84, 0x21}));
    }
}

TEST(MuxMp4, TheFileStartsWithTheFixedFtyp) {
    auto file = pylk::mux_mp4(std::vector{keyframe(0)}, 16, 16, 40);
    ASSERT_TRUE(file);
    const Unit ftyp{0,   0,   0,   32,  'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0,   0,   2,   0,
                    'i', 's', 'o', 'm', 'i', 's', 'o', '2', 'a', 'v', 'c', '1', 'm', 'p', '4', '1'};
    EXPECT_EQ(Unit(file->begin(), file->begin() + 32), ftyp);
}

TEST(MuxMp4, SamplesPastA32BitMdatAreTooLargeWithoutAllocatingThem) {
    // 65 frames of 64 MiB share one buffer: more than 4 GiB of samples.
    Bytes big(64u << 20, 0xFF);
    const Unit head{0, 0, 0, 1, 0x67, 100, 0, 31, 0, 0, 0, 1, 0x68, 0xEB, 0, 0, 0, 1, 0x65};
    std::copy(head.begin(), head.end(), big.begin() + 16);
    auto shared = pylk::make_shared_bytes(std::move(big));
    std::vector<RecordedFrame> frames;
    for (std::uint64_t i = 0; i < 65; ++i) frames.push_back(RecordedFrame{shared, 16, i * 16, i == 0});
    auto file = pylk::mux_mp4(frames, 1920, 1080, 65 * 16);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "recording too large");
}

TEST(MuxMp4, ARealEncodersFramesMakeAFileFfmpegDecodes) {
    constexpr std::uint32_t W = 320, H = 192;
    pylk::EncoderConfig config{"superfast", W, H, 60, 1, 24, 8000};
    auto encoder = pylk::open_encoder(config);
    ASSERT_TRUE(encoder) << encoder.error();
    pylk::StripeWorker worker(pylk::StripeEncoder{config, 0, H, std::move(encoder.value()), 1, {}}, 0, false);
    std::vector<RecordedFrame> frames;
    constexpr int count = 30;
    for (int t = 0; t < count; ++t) {
        auto picture = std::make_shared<const pylk::I420Frame>(
            test_support::synthetic_frame(test_support::Pattern::desktop, W, H, t));
        const bool key = t == 0 || t == 15;
        auto encoded = worker.encode(
            pylk::StripeJob{picture, std::uint64_t(16 * t), nullptr, (W + 15) / 16, 24, 8000, key, false});
        ASSERT_TRUE(encoded.output);
        frames.push_back(RecordedFrame{pylk::make_shared_bytes(std::move(*encoded.output)), pylk::video_header_size,
                                       std::uint64_t(33 * t), encoded.keyframe});
    }
    auto file = pylk::mux_mp4(frames, W, H, 33 * count);
    ASSERT_TRUE(file) << file.error();
    auto walk = walk_mp4(*file);
    ASSERT_EQ(walk.error, "");
    EXPECT_EQ(walk.summary.stss, (std::vector<std::uint32_t>{1, 16}));

    if (auto why = test_support::linux_tools_unavailable()) GTEST_SKIP() << "ffmpeg decoding the file: " << *why;
    test_support::TempDir dir;
    const auto path = dir / "rec.mp4";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file->data()), file->size());
    test_support::Process ffmpeg(
        {"/usr/bin/ffmpeg",
         {"-nostdin", "-v", "error", "-i", path.string(), "-enc_time_base", "-1", "-f", "framemd5", "-"},
         {{"LC_ALL", "C.UTF-8"}}});
    ASSERT_EQ(ffmpeg.wait_exit(std::chrono::seconds(60)), 0) << ffmpeg.stderr_text();
    EXPECT_EQ(ffmpeg.stderr_text(), "");
    // One decoded picture per sample.
    const auto out = ffmpeg.stdout_text();
    std::size_t pictures = 0;
    for (std::size_t at = 0; (at = out.find("\n0,", at)) != std::string::npos; ++at) ++pictures;
    EXPECT_EQ(pictures, std::size_t(count));
}

}  // namespace
