#pragma once
// A small PNG reader for tests that look at images: 8-bit RGB or RGBA,
// not interlaced (what rsvg-convert and ImageMagick write).
#include <cstdint>
#include <string_view>
#include <vector>

#include "daemon/util/error.hpp"

namespace quillfen::testing {

struct Rgba {
    uint8_t r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

struct Image {
    int width = 0;
    int height = 0;
    int colourType = 0;  // 6 RGBA, 2 RGB (alpha then 255)
    int bitDepth = 0;
    std::vector<Rgba> pixels;  // row by row
    Rgba at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

Result<Image> decodePng(std::string_view bytes);

}  // namespace quillfen::testing
