#pragma once
// Helpers shared by the fuzz targets: the input taken apart into fields.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at NUL bytes into at most `n` fields (the last one takes
// the rest); missing fields are empty.
inline std::vector<std::string_view> fields(std::string_view in, size_t n) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < n) {
        auto cut = in.find('\0');
        if (cut == std::string_view::npos) break;
        out.push_back(in.substr(0, cut));
        in.remove_prefix(cut + 1);
    }
    out.push_back(in);
    out.resize(n);
    return out;
}

// Stops the run loudly: the fuzzer records the input as a finding.
[[noreturn]] inline void finding() { __builtin_trap(); }

// For a file format read by `decode` (giving a Result) and written by
// `encode`: whatever `text` decodes to is written and read back, and from
// then on stays the same (the first write may normalise, nothing later may).
template <class Decode, class Encode>
void checkStableRoundTrip(std::string_view text, Decode decode, Encode encode) {
    auto first = decode(text);
    if (!first) return;
    auto once = decode(encode(*first));
    if (!once) finding();
    auto twice = decode(encode(*once));
    if (!twice || !(*twice == *once)) finding();
}

}  // namespace quillfen::fuzz
