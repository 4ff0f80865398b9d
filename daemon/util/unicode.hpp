#pragma once
// Unicode case handling, one code point at a time.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillfen::unicode {

// Lower-case mapping of every code point; invalid UTF-8 bytes become U+FFFD.
std::string toLower(std::string_view s);
// Equality under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);

// One code point's lower-case mapping, and its simple case folding: the
// letter that it and its other cases fold to ("S", "s" and the long s all
// fold to "s"). The page keeps the same two mappings in
// frontend/src/model/caseTables.json.
int32_t lowerCodePoint(int32_t cp);
int32_t foldCodePoint(int32_t cp);
// Replaces every byte that is not part of valid UTF-8 with U+FFFD.
std::string sanitizeUtf8(std::string_view s);
bool isValidUtf8(std::string_view s);

}  // namespace quillfen::unicode
