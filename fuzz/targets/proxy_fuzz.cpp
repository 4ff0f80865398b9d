// Proxy variables and no_proxy lists as the environment may hold them.
// Fields: no_proxy list, host, port (two bytes), proxy URL.
#include "daemon/net/proxy.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillfen::daemon::net;
    auto f = quillfen::fuzz::fields(quillfen::fuzz::asText(data, size), 4);
    uint16_t port = 0;
    for (unsigned char c : f[2].substr(0, 2)) port = static_cast<uint16_t>(port << 8 | c);
    (void)noProxyMatches(f[0], f[1], port);
    (void)isLoopbackHost(f[1]);
    (void)parseProxyURL(f[3]);
    ProxySettings s;
    s.httpProxy = std::string(f[3]);
    s.allProxy = std::string(f[3]);
    s.noProxy = std::string(f[0]);
    for (const char* scheme : {"http", "https", "ws", "wss"}) (void)s.proxyFor(scheme, f[1], port);
    return 0;
}
