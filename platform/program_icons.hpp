#pragma once
// The program icon, compiled into the executable from assets/icons/: the
// product mark on a dark rounded tile, as PNG images (8-bit colour with
// alpha) of six square sizes. The window and the desktop entry show it.
#include <span>
#include <string_view>

namespace quillfen::platform {

struct ProgramIcon {
    int size;  // width and height in pixels
    std::string_view png;
};

// 256, 128, 64, 32, 24 and 16 pixels, largest first.
std::span<const ProgramIcon> programIcons();

std::string_view programIcon256();
std::string_view programIcon128();
std::string_view programIcon64();
std::string_view programIcon32();
std::string_view programIcon24();
std::string_view programIcon16();

}  // namespace quillfen::platform
