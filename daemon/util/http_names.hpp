#pragma once
// HTTP header names and tokens.
#include <string>
#include <string_view>

namespace quillfen::http {

// True when `s` is a non-empty HTTP token (the characters a method or a
// header name may hold).
bool isToken(std::string_view s);
// True when `s` may stand as a header value: no CR, LF or NUL.
bool isValidHeaderValue(std::string_view s);

// The canonical capitalisation of a header name: the first letter of each
// hyphen-separated word upper case, the rest lower case. A name that is not
// a token is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

}  // namespace quillfen::http
