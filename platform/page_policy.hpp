#pragma once
// The content policy every web view shell serves the packaged page with: the
// page loads its own script and stylesheet and nothing else; style
// attributes stay allowed because the page sets some inline.
#include <string_view>

namespace quillfen::platform {

inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

}  // namespace quillfen::platform
