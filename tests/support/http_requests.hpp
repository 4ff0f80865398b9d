#pragma once
// Requests for the tests of the HTTP client.
#include <string>

#include "daemon/net/http_client.hpp"

namespace quillfen::testing {

// A GET of `url` sent straight to it, whatever proxy the environment names.
inline daemon::net::HttpRequest directGet(std::string url) {
    daemon::net::HttpRequest r;
    r.url = std::move(url);
    r.proxy = daemon::net::ProxySettings{};
    return r;
}

}  // namespace quillfen::testing
