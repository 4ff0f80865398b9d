#pragma once
// The three tray images, compiled into the program from assets/icons/: 44 by
// 44 PNG images (8-bit colour with alpha) of the product mark in one colour on
// a transparent ground.
#include <string_view>

namespace quillfen::desktop {

std::string_view connectedIcon();     // blue #4B8BF5: the tunnel is connected
std::string_view connectingIcon();    // orange #FB923C: the tunnel runs, not connected
std::string_view disconnectedIcon();  // slate #94A3B8: no tunnel runs

}  // namespace quillfen::desktop
