#pragma once
// HTTP header names and tokens, and URL text as HTTP clients send it.
#include <optional>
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
// Whether `name` is a token already in that form (canonicalHeaderKey would
// return it as it is).
bool isCanonicalHeaderKey(std::string_view name);

// `url` with every byte a URL may not carry as it is percent-encoded, as
// lenient clients do on their own: blanks, bytes of 0x80 and above, and
// " < > \ ^ ` { | }. Escapes already there stay as they are. Nothing when
// it holds a control character (below 0x20, or 0x7F).
std::optional<std::string> escapeURL(std::string_view url);
// Whether escapeURL would change `url` or refuse it; false: it would return
// `url` as it is.
bool urlNeedsEscaping(std::string_view url);

}  // namespace quillfen::http
