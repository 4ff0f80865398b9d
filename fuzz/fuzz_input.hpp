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

}  // namespace quillfen::fuzz
