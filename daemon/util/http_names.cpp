#include "daemon/util/http_names.hpp"

#include "daemon/util/ascii.hpp"
#include "daemon/util/hex.hpp"

#include <array>

namespace quillfen::http {

namespace {

// The bytes of a token: letters, digits and !#$%&'*+-.^_`|~.
constexpr std::array<bool, 256> tokenBytes() {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
    return t;
}
constexpr std::array<bool, 256> kToken = tokenBytes();

// The bytes a URL may not carry as they are: escaped (see escapeURL).
constexpr std::array<bool, 256> urlEscapedBytes() {
    std::array<bool, 256> t{};
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
    for (unsigned char c : std::string_view(" \"<>\\^`{|}")) t[c] = true;
    return t;
}
constexpr std::array<bool, 256> kUrlEscaped = urlEscapedBytes();

// Where `url`'s first byte that escapeURL would escape or refuse is; its
// size when there is none.
size_t firstUnclean(std::string_view url) {
    size_t i = 0;
    for (; i < url.size(); ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        if (c < 0x20 || c == 0x7f || kUrlEscaped[c]) break;
    }
    return i;
}

}  // namespace

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!kToken[c]) return false;
    return true;
}

bool isValidHeaderValue(std::string_view s) {
    for (unsigned char c : s) {
        if (c == '\r' || c == '\n' || c == 0) return false;
    }
    return true;
}

std::string canonicalHeaderKey(std::string_view name) {
    if (!isToken(name)) return std::string(name);
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        c = upper ? ascii::toUpper(c) : ascii::toLower(c);
        upper = c == '-';
    }
    return out;
}

bool isCanonicalHeaderKey(std::string_view name) {
    if (!isToken(name)) return false;
    bool upper = true;
    for (char c : name) {
        if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
        upper = c == '-';
    }
    return true;
}

bool urlNeedsEscaping(std::string_view url) { return firstUnclean(url) != url.size(); }

std::optional<std::string> escapeURL(std::string_view url) {
    // Most URLs need no escaping: they are checked and copied whole.
    const size_t clean = firstUnclean(url);
    if (clean == url.size()) return std::string(url);
    std::string out(url.substr(0, clean));
    out.reserve(url.size() + 16);
    for (unsigned char c : url.substr(clean)) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
        if (kUrlEscaped[c]) {
            out += '%';
            hex::appendUpper(out, c);
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace quillfen::http
