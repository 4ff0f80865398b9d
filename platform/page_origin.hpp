#pragma once
// The one check of every shell for "does this address belong to the packaged
// page": the page's origin ("scheme://host", no trailing slash) followed by
// nothing, a path, a query or a fragment. An address like "scheme://host?x"
// has an empty path, which is the origin's root, so it belongs too. Compared
// byte for byte: another scheme, a differently written host, a port, a user
// part or a longer host name ("host.evil.example", "hostx") is another origin.
#include <string_view>

namespace quillfen::platform {

constexpr bool belongsToOrigin(std::string_view uri, std::string_view origin) {
    if (origin.empty() || !uri.starts_with(origin)) return false;
    uri.remove_prefix(origin.size());
    return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

}  // namespace quillfen::platform
