// Draws pylk's icon (a screen on a blue tile) and writes it as an ICO file holding
// a 16x16 and a 32x32 PNG image. Run by the build; nothing binary is kept in the tree.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/icon_painter.h"

namespace {

using common::icon::Rgba;
using common::icon::rounded_rect;

Rgba shade(double x, double y) {
    common::icon::Layers layers;
    layers.paint(rounded_rect(x, y, 0.0, 0.0, 1.0, 1.0, 0.2), {0.13, 0.39, 0.85, 1});      // tile
    layers.paint(rounded_rect(x, y, 0.16, 0.2, 0.84, 0.68, 0.06), {1, 1, 1, 1});           // screen frame
    layers.paint(rounded_rect(x, y, 0.22, 0.26, 0.78, 0.62, 0.02), {0.08, 0.2, 0.45, 1});  // screen
    layers.paint(rounded_rect(x, y, 0.44, 0.68, 0.56, 0.78, 0.0), {1, 1, 1, 1});           // neck
    layers.paint(rounded_rect(x, y, 0.32, 0.76, 0.68, 0.82, 0.03), {1, 1, 1, 1});          // foot
    return layers.out;
}

std::vector<std::uint8_t> render_png(int size) { return common::icon::render_png(size, shade); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icon <out.ico>\n");
        return 2;
    }
    std::vector<std::pair<int, std::vector<std::uint8_t>>> images;
    for (int size : {16, 32}) images.emplace_back(size, render_png(size));
    const std::vector<std::uint8_t> ico = common::icon::ico_file(images);
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(ico.data(), 1, ico.size(), f) != ico.size() || std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
