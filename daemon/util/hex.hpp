#pragma once
// Bytes as hexadecimal digits, two per byte (Boost's encoder).
#include <boost/algorithm/hex.hpp>
#include <iterator>
#include <string>
#include <string_view>

namespace quillfen::hex {

// "0a1b…": lower case, as digests, nonces and ids are written.
// Written into a string sized once: every signed message carries a nonce and
// a MAC in this form.
inline std::string lower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    char* o = out.data();
    for (unsigned char b : bytes) {
        *o++ = kDigits[b >> 4];
        *o++ = kDigits[b & 0xF];
    }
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
