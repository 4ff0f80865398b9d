#pragma once
// Joins texts and integers into one string (the standard library here has no
// std::format).
#include <concepts>
#include <string>
#include <string_view>

namespace quillfen::relay {

namespace detail {
inline void appendPart(std::string& out, std::string_view s) { out += s; }
template <std::integral I>
    requires(!std::same_as<I, char> && !std::same_as<I, bool>)
void appendPart(std::string& out, I v) {
    out += std::to_string(v);
}
}  // namespace detail

template <class... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    (detail::appendPart(out, parts), ...);
    return out;
}

}  // namespace quillfen::relay
