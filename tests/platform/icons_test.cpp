#include <gtest/gtest.h>

#include "desktop/tray_icons.hpp"
#include "platform/program_icons.hpp"
#include "tests/support/png.hpp"

using namespace quillfen;
using quillfen::testing::decodePng;
using quillfen::testing::Rgba;

namespace {

// Scales a point of the mark's 64-unit drawing to an image of `size` pixels.
int at(double unit, int size) { return static_cast<int>(unit * size / 64.0); }

}  // namespace

TEST(TrayIcons, ShowTheMarkInOneColourOnATransparentGround) {
    struct Case {
        const char* name;
        std::string_view png;
        Rgba colour;
    };
    const Case cases[] = {
        {"connected", desktop::connectedIcon(), {0x4B, 0x8B, 0xF5, 255}},
        {"connecting", desktop::connectingIcon(), {0xFB, 0x92, 0x3C, 255}},
        {"disconnected", desktop::disconnectedIcon(), {0x94, 0xA3, 0xB8, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto img = decodePng(c.png);
        ASSERT_TRUE(img) << img.error().text();
        EXPECT_EQ(img->width, 44);
        EXPECT_EQ(img->height, 44);
        EXPECT_EQ(img->colourType, 6);  // colour with alpha
        EXPECT_EQ(img->bitDepth, 8);
        int opaque = 0;
        for (const Rgba& p : img->pixels) {
            if (p.a == 0) continue;
            // Edge pixels are partly transparent; their colour stays the mark's.
            if (p.a >= 128) {
                EXPECT_NEAR(p.r, c.colour.r, 2);
                EXPECT_NEAR(p.g, c.colour.g, 2);
                EXPECT_NEAR(p.b, c.colour.b, 2);
            }
            if (p.a == 255) ++opaque;
        }
        EXPECT_GT(opaque, 100);
        // The ground, the space inside the ring between its bars, and the
        // gap between the fanned lines are clear; the dots at the ends are drawn.
        EXPECT_EQ(img->at(0, 0).a, 0);
        EXPECT_EQ(img->at(43, 43).a, 0);
        EXPECT_EQ(img->at(at(32, 44), at(32, 44)).a, 0);
        EXPECT_EQ(img->at(at(58, 44), at(22, 44)).a, 0);
        EXPECT_EQ(img->at(at(4, 44), at(32, 44)).a, 255);
        EXPECT_EQ(img->at(at(58, 44), at(12, 44)).a, 255);
        EXPECT_EQ(img->at(at(58, 44), at(52, 44)).a, 255);
    }
}

TEST(ProgramIcon, SixSquareImagesLargestFirst) {
    auto icons = platform::programIcons();
    ASSERT_EQ(icons.size(), 6u);
    const int sizes[] = {256, 128, 64, 32, 24, 16};
    for (size_t i = 0; i < icons.size(); ++i) {
        SCOPED_TRACE(icons[i].size);
        EXPECT_EQ(icons[i].size, sizes[i]);
        auto img = decodePng(icons[i].png);
        ASSERT_TRUE(img) << img.error().text();
        EXPECT_EQ(img->width, sizes[i]);
        EXPECT_EQ(img->height, sizes[i]);
        EXPECT_EQ(img->colourType, 6);
        EXPECT_EQ(img->bitDepth, 8);
        // A rounded tile: clear corners, an opaque middle.
        EXPECT_EQ(img->at(0, 0).a, 0);
        EXPECT_EQ(img->at(sizes[i] / 2, sizes[i] / 2).a, 255);
    }
}

TEST(Png, RejectsWhatIsNotAnImage) {
    EXPECT_FALSE(decodePng(""));
    EXPECT_FALSE(decodePng("GIF89a"));
    auto cut = std::string(desktop::connectedIcon().substr(0, 60));
    EXPECT_FALSE(decodePng(cut));
}
