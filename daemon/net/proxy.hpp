#pragma once
// Which proxy an outgoing connection uses, from the environment variables
// libcurl reads: http_proxy, https_proxy, all_proxy and no_proxy, each also in
// its upper-case form (the lower-case one wins when both are set).
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/util/error.hpp"

namespace quillfen::daemon::net {

struct ProxySettings {
    std::string httpProxy;   // for http:// and ws:// destinations
    std::string httpsProxy;  // for https:// and wss:// destinations
    std::string allProxy;    // for either, when the scheme's own one is empty
    std::string noProxy;     // destinations that are reached directly
    // Destinations on this machine (localhost, 127.0.0.0/8, ::1) are always
    // reached directly: the local server is never behind the user's proxy.
    bool directLoopback = true;

    static ProxySettings fromEnvironment();
    // What outgoing connections use: the environment variables when any of
    // http_proxy, https_proxy or all_proxy is set; otherwise the user's system
    // proxy settings (Windows: the Internet settings' manual proxy, read once;
    // a PAC script is not evaluated), with no_proxy added to their bypass list.
    static ProxySettings fromSystem();
    // The system's notation taken apart: `proxy` "host:port" (every scheme)
    // or "http=host:port;https=host:port" (other schemes ignored); `bypass`
    // entries separated by ";" or blanks become no_proxy entries, "<local>"
    // dropped (loopback is always direct).
    static ProxySettings fromSystemSettings(std::string_view proxy, std::string_view bypass);

    // The proxy URL for a connection to `host` (a name or an IP literal,
    // without brackets) on `port` under `scheme` (http, https, ws or wss), or
    // empty for a direct connection. A proxy given without a scheme gets
    // "http://".
    std::string proxyFor(std::string_view scheme, std::string_view host, uint16_t port) const;
};

// True when no_proxy-style `list` names `host`/`port`: "*" names every host;
// an entry names a host name and every name below it ("example.com" and
// ".example.com" both cover "api.example.com"), an IP literal (IPv6 with or
// without brackets), or an address range in CIDR form ("10.0.0.0/8"). An
// entry may end in ":port" to name that port only. Entries are separated by
// commas and/or blanks; case does not matter.
bool noProxyMatches(std::string_view list, std::string_view host, uint16_t port);

// True for "localhost" (and names below it), 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

// A proxy URL taken apart for an HTTP CONNECT tunnel.
struct ProxyEndpoint {
    std::string scheme;  // "http"
    std::string host;    // without brackets
    uint16_t port = 0;
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded
    bool hasCredentials = false;
};
// Parses a proxy URL ("http://user:pw@host:port", a bare "host:port" meaning
// http). Port defaults to 1080 as in libcurl. Other schemes than http fail:
// "unsupported proxy scheme \"socks5\"".
Result<ProxyEndpoint> parseProxyURL(std::string_view url);

}  // namespace quillfen::daemon::net
