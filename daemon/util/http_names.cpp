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

bool urlNeedsEscaping(std::string_view url) {
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f || kUrlEscaped[c]) return true;
    return false;
}

std::optional<std::string> escapeURL(std::string_view url) {
    // Most URLs need no escaping: they are checked and copied whole.
    size_t clean = 0;
    for (; clean < url.size(); ++clean) {
        auto c = static_cast<unsigned char>(url[clean]);
        if (c < 0x20 || c == 0x7f || kUrlEscaped[c]) break;
    }
    if (clean == url.size()) return std::string(url);
    std::string out(url.substr(0, clean));
    out.reserve(url.size() + 16);
    for (unsigned char c : url.substr(clean)) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
        bool escape = c == ' ' || c >= 0x80 || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
                      c == '`' || c == '{' || c == '|' || c == '}';
        if (escape) {
            out += '%';
            hex::appendUpper(out, c);
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace quillfen::http
