#include "daemon/util/http_names.hpp"

#include "daemon/util/ascii.hpp"
#include "daemon/util/hex.hpp"

namespace quillfen::http {

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c >= 'a' && c <= 'z') continue;
        if (c >= 'A' && c <= 'Z') continue;
        if (c >= '0' && c <= '9') continue;
        switch (c) {
            case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
            case '-': case '.': case '^': case '_': case '`': case '|': case '~':
                continue;
            default:
                return false;
        }
    }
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

std::optional<std::string> escapeURL(std::string_view url) {
    std::string out;
    out.reserve(url.size());
    for (unsigned char c : url) {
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
