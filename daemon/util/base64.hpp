#pragma once
// Base64 in the two alphabets the product speaks.
#include <string>
#include <string_view>

#include "daemon/util/error.hpp"

namespace quillfen::base64 {

std::string encodeStd(std::string_view bytes);  // standard alphabet, padded

// Standard alphabet with padding, strict: any stray character, missing
// padding or bits after the end fail. `decodedBeforeError` (when given) gets
// the bytes of the whole 4-character groups before the first bad one.
Result<std::string> decodeStd(std::string_view text, std::string* decodedBeforeError = nullptr);

std::string encodeUrlRaw(std::string_view bytes);  // URL-safe alphabet, no padding
// URL-safe alphabet without padding; "=" or any other character fails.
Result<std::string> decodeUrlRaw(std::string_view text);

}  // namespace quillfen::base64
