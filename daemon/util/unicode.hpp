#pragma once
// Unicode case handling, one code point at a time.
#include <string>
#include <string_view>

namespace quillfen::unicode {

// Lower-case mapping of every code point; invalid UTF-8 bytes become U+FFFD.
std::string toLower(std::string_view s);
// Equality under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// Replaces every byte that is not part of valid UTF-8 with U+FFFD.
std::string sanitizeUtf8(std::string_view s);
bool isValidUtf8(std::string_view s);

}  // namespace quillfen::unicode
