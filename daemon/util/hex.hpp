#pragma once
// Bytes as hexadecimal digits, two per byte (Boost's encoder).
#include <boost/algorithm/hex.hpp>
#include <iterator>
#include <string>
#include <string_view>

namespace quillfen::hex {

// "0a1b…": lower case, as digests, nonces and ids are written.
inline std::string lower(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    boost::algorithm::hex_lower(bytes.begin(), bytes.end(), std::back_inserter(out));
    return out;
}

// One byte appended as two digits: lower case for JSON's \u escapes, upper
// case for percent-escapes in URLs.
inline void appendLower(std::string& out, unsigned char byte) {
    boost::algorithm::hex_lower(&byte, &byte + 1, std::back_inserter(out));
}
inline void appendUpper(std::string& out, unsigned char byte) {
    boost::algorithm::hex(&byte, &byte + 1, std::back_inserter(out));
}

}  // namespace quillfen::hex
