#pragma once
// Looking up a header by name in a table of names and values: the delivery's
// request headers (a map) or an HTTP answer's headers (a list of pairs).
#include <string>
#include <string_view>

#include "daemon/util/unicode.hpp"

namespace quillfen::headers {

// The value of header `name`: a key written exactly so first, else the first
// key equal to it under Unicode simple case folding; empty when none matches.
template <class Table>
std::string value(const Table& table, std::string_view name) {
    for (const auto& [key, v] : table) {
        if (key == name) return v;
    }
    for (const auto& [key, v] : table) {
        if (unicode::equalFold(key, name)) return v;
    }
    return {};
}

}  // namespace quillfen::headers
