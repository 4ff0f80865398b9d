#include "daemon/util/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace quillfen::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<int, 256> table(const char* alphabet) {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}

// Decoding four characters at a time: each character's six bits already
// shifted to their place in the group's 24, so a group is four look-ups
// ORed together; a character outside the alphabet sets a high bit instead.
struct GroupTables {
    std::array<int, 256> single;  // a character's value, -1 outside the alphabet
    std::array<uint32_t, 256> shifted[4];
};
constexpr uint32_t kNotInAlphabet = 0x80000000u;

GroupTables groupTables(const char* alphabet) {
    GroupTables g;
    g.single = table(alphabet);
    for (int k = 0; k < 4; ++k) {
        for (int c = 0; c < 256; ++c) {
            int v = g.single[static_cast<size_t>(c)];
            g.shifted[k][static_cast<size_t>(c)] = v < 0 ? kNotInAlphabet : static_cast<uint32_t>(v) << (18 - 6 * k);
        }
    }
    return g;
}
const GroupTables kStdDec = groupTables(kStd);
const GroupTables kUrlDec = groupTables(kUrl);

// Encoding: the two characters of each 12 bits in one look-up, as they lie
// in memory.
std::array<uint16_t, 4096> pairTable(const char* alphabet) {
    std::array<uint16_t, 4096> t{};
    for (size_t i = 0; i < t.size(); ++i) {
        char two[2] = {alphabet[i >> 6], alphabet[i & 63]};
        std::memcpy(&t[i], two, 2);
    }
    return t;
}
const std::array<uint16_t, 4096> kStdPairs = pairTable(kStd);
const std::array<uint16_t, 4096> kUrlPairs = pairTable(kUrl);

// Written through a pointer into a string sized once: every webhook body
// crosses the tunnel in Base64, so this runs over every byte of it.
std::string encode(std::string_view in, const char* alphabet, const std::array<uint16_t, 4096>& pairs, bool pad) {
    size_t full = in.size() / 3, rest = in.size() % 3;
    std::string out(full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    char* o = out.data();
    for (size_t g = 0; g < full; ++g, src += 3, o += 4) {
        uint32_t v = (uint32_t(src[0]) << 16) | (uint32_t(src[1]) << 8) | src[2];
        std::memcpy(o, &pairs[v >> 12], 2);
        std::memcpy(o + 2, &pairs[v & 0xFFF], 2);
    }
    if (rest > 0) {
        uint32_t v = uint32_t(src[0]) << 16;
        if (rest == 2) v |= uint32_t(src[1]) << 8;
        *o++ = alphabet[(v >> 18) & 63];
        *o++ = alphabet[(v >> 12) & 63];
        if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
        else if (pad) *o++ = '=';
        if (pad) *o++ = '=';
    }
    return out;
}

Error illegal(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

// Decodes groups of four; `padded` demands "=" padding on the last group,
// otherwise "=" is illegal and a short last group is allowed. Line breaks are
// skipped and unused low bits of the last group are ignored, as common
// lenient decoders do.
Result<std::string> decode(std::string_view in, const GroupTables& tables, bool padded, std::string* before) {
    const std::array<int, 256>& dec = tables.single;
    // At most three bytes per group of four, and a short last group.
    std::string out(in.size() / 4 * 3 + 3, '\0');
    char* o = out.data();
    size_t n = 0;
    size_t i = 0;
    auto flush = [&](Error e) -> Result<std::string> {
        if (before) before->assign(o, n);
        return std::unexpected(std::move(e));
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
    if constexpr (std::endian::native == std::endian::little) {
        // Two groups a step, their six bytes stored with one eight-byte
        // write: the two bytes beyond fall in the room still to be written
        // or in the three spare bytes at the end.
        const auto& s0 = tables.shifted[0];
        const auto& s1 = tables.shifted[1];
        const auto& s2 = tables.shifted[2];
        const auto& s3 = tables.shifted[3];
        while (i + 8 <= in.size()) {
            const unsigned char* b = bytes + i;
            uint32_t first = s0[b[0]] | s1[b[1]] | s2[b[2]] | s3[b[3]];
            uint32_t second = s0[b[4]] | s1[b[5]] | s2[b[6]] | s3[b[7]];
            if (((first | second) & kNotInAlphabet) != 0) break;
            uint64_t six = std::byteswap((uint64_t(first) << 24 | second) << 16);
            std::memcpy(o + n, &six, 8);
            n += 6;
            i += 8;
        }
    }
    while (i < in.size()) {
        // The common case first: four characters of the alphabet.
        if (i + 4 <= in.size()) {
            uint32_t v = tables.shifted[0][bytes[i]] | tables.shifted[1][bytes[i + 1]] |
                         tables.shifted[2][bytes[i + 2]] | tables.shifted[3][bytes[i + 3]];
            if ((v & kNotInAlphabet) == 0) {
                o[n] = char(v >> 16);
                o[n + 1] = char((v >> 8) & 0xFF);
                o[n + 2] = char(v & 0xFF);
                n += 3;
                i += 4;
                continue;
            }
        }
        int vals[4];
        size_t have = 0, pads = 0;
        while (have + pads < 4 && i < in.size()) {
            char c = in[i];
            if (c == '\r' || c == '\n') { ++i; continue; }
            if (c == '=') {
                if (!padded || have < 2) return flush(illegal(i));
                ++pads;
                ++i;
                continue;
            }
            if (pads > 0) return flush(illegal(i));
            int v = dec[static_cast<unsigned char>(c)];
            if (v < 0) return flush(illegal(i));
            vals[have++] = v;
            ++i;
        }
        if (have + pads < 4) {
            // A short final group: only legal without padding, with 2 or 3 characters.
            if (padded || have < 2) return flush(illegal(i));
        }
        if (pads > 0) {
            // Nothing may follow the padding but line breaks.
            while (i < in.size() && (in[i] == '\r' || in[i] == '\n')) ++i;
            if (i < in.size()) return flush(illegal(i));
        }
        uint32_t v = 0;
        for (size_t k = 0; k < have; ++k) v |= uint32_t(vals[k]) << (18 - 6 * k);
        o[n++] = char(v >> 16);
        if (have >= 3) o[n++] = char((v >> 8) & 0xFF);
        if (have == 4) o[n++] = char(v & 0xFF);
    }
    out.resize(n);
    return out;
}

}  // namespace

std::string encodeStd(std::string_view bytes) { return encode(bytes, kStd, kStdPairs, true); }
std::string encodeUrlRaw(std::string_view bytes) { return encode(bytes, kUrl, kUrlPairs, false); }

Result<std::string> decodeStd(std::string_view text, std::string* decodedBeforeError) {
    return decode(text, kStdDec, true, decodedBeforeError);
}
Result<std::string> decodeUrlRaw(std::string_view text) { return decode(text, kUrlDec, false, nullptr); }

}  // namespace quillfen::base64
