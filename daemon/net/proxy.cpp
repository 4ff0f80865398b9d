/*
 * Picks the proxy for a destination and takes proxy URLs apart, working on text only, without
 * resolving names or connecting. Settings are gathered from the environment or the system into one
 * ProxySettings; proxyFor then rules out direct destinations before it chooses a URL, which
 * parseProxyURL can split into its parts. Bypass entries are matched as address ranges, single
 * addresses or names, in that order, on text that noProxyMatches has lower-cased first.
 */
#include "daemon/net/proxy.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstring>
#include <optional>
#include <vector>

#include "daemon/os/environment.hpp"
#include "daemon/os/sockets.hpp"
#include "daemon/os/system_proxy.hpp"

namespace quillfen::daemon::net {
namespace {

// A variable that is set but empty counts as unset, so an empty lower-case one lets the upper-case
// one through.
std::string envAny(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        auto v = os::getEnv(name);
        if (v && !v->empty()) return *v;
    }
    return {};
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    }
    return out;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped into ::ffff:0:0/96), so
// that ranges of either family compare the same way.
struct Address {
    std::array<unsigned char, 16> bytes{};
    bool v4 = false;
};

// Returns nothing for text that is no address literal, which callers take to mean a host name. The
// copy gives inet_pton the terminated string it needs.
std::optional<Address> parseAddress(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    std::string s(text);
    Address a;
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        a.v4 = true;
        a.bytes[10] = 0xff;
        a.bytes[11] = 0xff;
        std::memcpy(a.bytes.data() + 12, &v4, 4);
        return a;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        std::memcpy(a.bytes.data(), &v6, 16);
        return a;
    }
    return std::nullopt;
}

bool prefixEqual(const Address& a, const Address& b, int bits) {
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        // With 12 bits, the first byte is compared whole and the second under mask 0xf0, after
        // which the loop ends. Zero bits match any address.
        unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if ((a.bytes[size_t(i)] & mask) != (b.bytes[size_t(i)] & mask)) return false;
    }
    return true;
}

// Splits "name:port" or "[v6]:port"; a bare IPv6 literal has no port.
void splitEntryPort(std::string_view entry, std::string_view& name, std::optional<uint16_t>& port) {
    // Set before any check, so each early return below leaves the whole entry as the name, with no
    // port.
    name = entry;
    port.reset();
    size_t colon = entry.rfind(':');
    if (colon == std::string_view::npos) return;
    bool bracketed = entry.front() == '[';
    if (!bracketed && entry.find(':') != colon) return;  // IPv6 literal without port
    // In "[::1]" the last colon lies inside the brackets and is no port separator; in "[::1]:80"
    // it follows the closing one.
    if (bracketed && (colon == 0 || entry[colon - 1] != ']')) return;
    std::string_view digits = entry.substr(colon + 1);
    // Five digits at most keep the value within 99999, so the sum cannot overflow before the range
    // check.
    if (digits.empty() || digits.size() > 5) return;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return;
        value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535) return;
    name = entry.substr(0, colon);
    port = uint16_t(value);
}

bool entryMatches(std::string_view entry, std::string_view host, uint16_t port) {
    if (entry == "*") return true;
    std::string_view name;
    std::optional<uint16_t> entryPort;
    splitEntryPort(entry, name, entryPort);
    if (entryPort && *entryPort != port) return false;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

    auto hostAddr = parseAddress(host);
    size_t slash = name.find('/');
    if (slash != std::string_view::npos) {
        auto net = parseAddress(name.substr(0, slash));
        std::string_view bitsText = name.substr(slash + 1);
        if (!net || !hostAddr || bitsText.empty() || bitsText.size() > 3) return false;
        int bits = 0;
        for (char c : bitsText) {
            if (c < '0' || c > '9') return false;
            bits = bits * 10 + (c - '0');
        }
        if (net->v4) bits += 96;
        // The family test keeps "::/0" from covering IPv4 hosts, whose mapped bytes would
        // otherwise match it.
        if (bits > 128 || net->v4 != hostAddr->v4) return false;
        return prefixEqual(*net, *hostAddr, bits);
    }
    // An address entry is decided here and never tried as a name. Bytes alone count, so different
    // spellings of one IPv6 address are equal.
    if (auto addr = parseAddress(name)) return hostAddr && addr->bytes == hostAddr->bytes;

    // The wildcard or leading dot is dropped, so "*.example.com" covers "example.com" itself as
    // well as the names below it.
    if (name.starts_with("*.")) name.remove_prefix(2);
    else if (name.starts_with(".")) name.remove_prefix(1);
    if (name.ends_with(".")) name.remove_suffix(1);
    if (name.empty()) return false;
    if (host.ends_with(".")) host.remove_suffix(1);
    // An exact comparison is enough because noProxyMatches lower-cases both the list and the host.
    if (host == name) return true;
    return host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.';
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
    ProxySettings p;
    p.httpProxy = envAny("http_proxy", "HTTP_PROXY");
    p.httpsProxy = envAny("https_proxy", "HTTPS_PROXY");
    p.allProxy = envAny("all_proxy", "ALL_PROXY");
    p.noProxy = envAny("no_proxy", "NO_PROXY");
    return p;
}

ProxySettings ProxySettings::fromSystemSettings(std::string_view proxy, std::string_view bypass) {
    auto entries = [](std::string_view list) {
        std::vector<std::string_view> out;
        size_t i = 0;
        while (i < list.size()) {
            size_t j = list.find_first_of("; \t\r\n", i);
            if (j == std::string_view::npos) j = list.size();
            if (j > i) out.push_back(list.substr(i, j - i));
            i = j + 1;
        }
        return out;
    };
    ProxySettings p;
    for (std::string_view e : entries(proxy)) {
        size_t eq = e.find('=');
        if (eq == std::string_view::npos) {
            // An entry without "=" serves as the fallback for all schemes, and a later one
            // replaces it: "http=a:1;b:2" gives httpProxy "a:1" and allProxy "b:2".
            p.allProxy = std::string(e);
            continue;
        }
        std::string scheme = lowerAscii(e.substr(0, eq));
        std::string_view value = e.substr(eq + 1);
        if (scheme == "http") p.httpProxy = std::string(value);
        else if (scheme == "https") p.httpsProxy = std::string(value);
        // "ftp=" and "socks=" name nothing the engine connects through.
    }
    for (std::string_view e : entries(bypass)) {
        if (e == "<local>") continue;  // loopback is always direct; dotless names are not listed here
        if (!p.noProxy.empty()) p.noProxy += ',';
        p.noProxy += e;
    }
    return p;
}

ProxySettings ProxySettings::fromSystem() {
    ProxySettings env = fromEnvironment();
    // A no_proxy set alone does not stop the system lookup; its entries are joined to the system's
    // bypass list below.
    if (!env.httpProxy.empty() || !env.httpsProxy.empty() || !env.allProxy.empty()) return env;
    auto system = os::systemProxyConfig();
    if (!system) return env;
    ProxySettings p = fromSystemSettings(system->proxy, system->bypass);
    if (!env.noProxy.empty()) p.noProxy = env.noProxy + (p.noProxy.empty() ? "" : "," + p.noProxy);
    return p;
}

std::string ProxySettings::proxyFor(std::string_view scheme, std::string_view host, uint16_t port) const {
    std::string s = lowerAscii(scheme);
    std::string h = lowerAscii(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // Tested ahead of the bypass list and the proxies, so no setting but directLoopback itself can
    // send a loopback destination through a proxy.
    if (directLoopback && isLoopbackHost(h)) return {};
    if (noProxyMatches(noProxy, h, port)) return {};
    std::string proxy;
    if (s == "http" || s == "ws") proxy = httpProxy;
    else if (s == "https" || s == "wss") proxy = httpsProxy;
    // Falls back for an empty scheme-specific proxy, and also for a scheme that neither branch
    // above knows.
    if (proxy.empty()) proxy = allProxy;
    if (proxy.empty()) return {};
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    return proxy;
}

bool noProxyMatches(std::string_view list, std::string_view host, uint16_t port) {
    std::string h = lowerAscii(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    std::string l = lowerAscii(list);
    size_t i = 0;
    while (i < l.size()) {
        while (i < l.size() && (l[i] == ',' || l[i] == ' ' || l[i] == '\t')) ++i;
        size_t j = i;
        while (j < l.size() && l[j] != ',' && l[j] != ' ' && l[j] != '\t') ++j;
        // Trailing separators leave an empty piece with j equal to i, which must not reach the
        // matcher.
        if (j > i && entryMatches(std::string_view(l).substr(i, j - i), h, port)) return true;
        i = j;
    }
    return false;
}

bool isLoopbackHost(std::string_view host) {
    std::string h = lowerAscii(host);
    if (h.ends_with(".")) h.pop_back();
    // The leading dot in the suffix keeps a name like "mylocalhost" from counting as loopback.
    if (h == "localhost" || h.ends_with(".localhost")) return true;
    auto a = parseAddress(h);
    if (!a) return false;
    if (a->v4) return a->bytes[12] == 127;
    static const Address loop6 = *parseAddress("::1");
    return a->bytes == loop6.bytes;
}

Result<ProxyEndpoint> parseProxyURL(std::string_view url) {
    std::string text(url);
    // Must precede parsing: "proxy:8080" alone would read as scheme "proxy" with path "8080"
    // instead of a host and port.
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return fail("invalid proxy URL \"" + std::string(url) + "\": " + parsed.error().message());
    // The view points into `text`, which therefore has to stay alive and unchanged until the parts
    // are copied out.
    const boost::urls::url_view& u = *parsed;
    ProxyEndpoint p;
    p.scheme = lowerAscii(u.scheme());
    if (p.scheme != "http") return fail("unsupported proxy scheme \"" + p.scheme + "\"");
    p.host = std::string(u.encoded_host_address());
    if (p.host.size() >= 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
    if (p.host.empty()) return fail("invalid proxy URL \"" + std::string(url) + "\": no host");
    p.port = 1080;
    if (u.has_port()) {
        if (u.port_number() == 0) return fail("invalid proxy URL \"" + std::string(url) + "\": bad port");
        p.port = u.port_number();
    }
    if (u.has_userinfo()) {
        p.hasCredentials = true;
        p.user = u.user();
        p.password = u.password();
    }
    return p;
}

}  // namespace quillfen::daemon::net
