#pragma once
// Case in ASCII only, for names the protocols define in ASCII (URL schemes,
// host names, HTTP header names); other bytes stay as they are. Text that a
// person wrote is compared under Unicode case folding instead.
#include <boost/beast/core/string.hpp>
#include <string>
#include <string_view>

namespace quillfen::ascii {

constexpr char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char toUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = toLower(c);
    return out;
}

// Equal when letters are compared without regard to ASCII case.
using boost::beast::iequals;

}  // namespace quillfen::ascii
