#pragma once
// Reading fields of a JSON message in tests, where a missing or mistyped
// field is a plain expectation failure rather than an exception.
#include <cstdint>
#include <string>

#include "daemon/util/json.hpp"

namespace quillfen::testing {

// The string at `key`; empty when absent or not a string.
inline std::string str(const json::object& o, const char* key) {
    const json::value* v = json::find(o, key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The integer at `key`; -1 when absent or not an integer.
inline int64_t num(const json::object& o, const char* key) {
    const json::value* v = json::find(o, key);
    return v && v->is_int64() ? v->as_int64() : -1;
}

}  // namespace quillfen::testing
