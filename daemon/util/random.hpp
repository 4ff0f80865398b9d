#pragma once
// Bytes from the system's cryptographic random source (OpenSSL's), for keys,
// nonces, tokens and ids.
#include <string>

#include "daemon/util/error.hpp"

namespace quillfen {

// `n` random bytes; fails only when the random source does.
Result<std::string> randomBytes(size_t n);

}  // namespace quillfen
