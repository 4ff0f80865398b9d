#pragma once
// Looking up a header by name in a table of names and values: the delivery's
// request headers (a map), a request's or an HTTP answer's headers (a list of
// pairs).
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

// Whether the table has a key equal to `name` under Unicode simple case
// folding (for the ASCII names of HTTP: without regard to case).
template <class Table>
bool has(const Table& table, std::string_view name) {
    for (const auto& entry : table) {
        if (unicode::equalFold(entry.first, name)) return true;
    }
    return false;
}

}  // namespace quillfen::headers
