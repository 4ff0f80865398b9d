#pragma once
// UTF-8 and UTF-16 conversions and error texts for the Windows layer.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillfen::os::windows {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's text for a Win32 error code, without the trailing line break.
std::string errorText(uint32_t code);

}  // namespace quillfen::os::windows
