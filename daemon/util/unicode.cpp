#include "daemon/util/unicode.hpp"

#include <utf8proc.h>

#include "daemon/util/ascii.hpp"

namespace quillfen::unicode {
namespace {

constexpr int32_t kReplacement = 0xFFFD;

// Reads one code point at `i`; an invalid sequence yields U+FFFD and
// consumes one byte.
int32_t next(std::string_view s, size_t& i) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0 || cp < 0) {
        ++i;
        return kReplacement;
    }
    i += static_cast<size_t>(n);
    return cp;
}

void append(std::string& out, int32_t cp) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

int32_t lowerCodePoint(int32_t cp) { return utf8proc_tolower(cp); }

int32_t foldCodePoint(int32_t cp) {
    // The dotted capital I and the dotless small i fold to themselves: only
    // Turkish case rules join them with I and i, and simple case folding (as
    // RE2 applies it under (?i)) does not.
    if (cp == 0x130 || cp == 0x131) return cp;
    return utf8proc_tolower(utf8proc_toupper(cp));
}

std::string toLower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {  // fast path for ASCII
            out += ascii::toLower(static_cast<char>(c));
            ++i;
            continue;
        }
        append(out, lowerCodePoint(next(s, i)));
    }
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
        if (ca < 0x80 && cb < 0x80) {
            if (ca == cb) { ++i; ++j; continue; }
            if (ascii::toLower(static_cast<char>(ca)) != ascii::toLower(static_cast<char>(cb))) {
                // 'k' and 's' fold together with the Kelvin sign and long s,
                // which are not ASCII, so two ASCII bytes that differ here differ.
                return false;
            }
            ++i; ++j;
            continue;
        }
        int32_t ra = next(a, i), rb = next(b, j);
        if (ra != rb && foldCodePoint(ra) != foldCodePoint(rb)) return false;
    }
    return i == a.size() && j == b.size();
}

bool isValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) { ++i; continue; }
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        if (n <= 0 || cp < 0) return false;
        i += static_cast<size_t>(n);
    }
    return true;
}

std::string sanitizeUtf8(std::string_view s) {
    if (isValidUtf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) { out += char(c); ++i; continue; }
        append(out, next(s, i));
    }
    return out;
}

}  // namespace quillfen::unicode
