/*
 * Copies a variable out of the C environment, keeping set-but-empty distinct from unset.
 */
#include "daemon/os/environment.hpp"

#include <cstdlib>

namespace quillfen::os {

std::optional<std::string> getEnv(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace quillfen::os
