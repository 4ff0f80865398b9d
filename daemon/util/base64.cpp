#include "daemon/util/base64.hpp"

#include <array>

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
const std::array<int, 256> kStdDec = table(kStd);
const std::array<int, 256> kUrlDec = table(kUrl);

std::string encode(std::string_view in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    size_t rest = in.size() - i;
    if (rest > 0) {
        uint32_t v = uint8_t(in[i]) << 16;
        if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        else if (pad) out += '=';
        if (pad) out += '=';
    }
    return out;
}

Error illegal(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

// Decodes groups of four; `padded` demands "=" padding on the last group,
// otherwise "=" is illegal and a short last group is allowed. Line breaks are
// skipped and unused low bits of the last group are ignored, as common
// lenient decoders do.
Result<std::string> decode(std::string_view in, const std::array<int, 256>& dec, bool padded,
                           std::string* before) {
    std::string out;
    out.reserve(in.size() / 4 * 3);
    size_t i = 0;
    auto flush = [&](Error e) -> Result<std::string> {
        if (before) *before = out;
        return std::unexpected(std::move(e));
    };
    while (i < in.size()) {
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
        if (have == 2) {
            out += char(v >> 16);
        } else if (have == 3) {
            out += char(v >> 16);
            out += char((v >> 8) & 0xFF);
        } else {
            out += char(v >> 16);
            out += char((v >> 8) & 0xFF);
            out += char(v & 0xFF);
        }
    }
    return out;
}

}  // namespace

std::string encodeStd(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string encodeUrlRaw(std::string_view bytes) { return encode(bytes, kUrl, false); }

Result<std::string> decodeStd(std::string_view text, std::string* decodedBeforeError) {
    return decode(text, kStdDec, true, decodedBeforeError);
}
Result<std::string> decodeUrlRaw(std::string_view text) { return decode(text, kUrlDec, false, nullptr); }

}  // namespace quillfen::base64
