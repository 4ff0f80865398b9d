#pragma once
// Bytes from the system's cryptographic random source (OpenSSL's), for keys,
// nonces, tokens and ids.
//
// Small requests are served from a pool of 4 KiB per thread, filled with one
// RAND_bytes call when it runs dry: every RAND_bytes call checks the process
// id with a system call and takes OpenSSL's locks, and a delivery needs two or
// three nonces and ids. Bytes handed out are wiped from the pool, and a forked
// child never hands out its parent's bytes.
#include <cstddef>
#include <string>

#include "daemon/util/error.hpp"

namespace quillfen {

// `n` random bytes; fails only when the random source does.
Result<std::string> randomBytes(size_t n);

// The pool's size, the largest request it serves (larger ones go to OpenSSL
// directly), and how many unused bytes the calling thread's pool holds; the
// last two for tests.
inline constexpr size_t kRandomPoolBytes = 4096;
inline constexpr size_t kRandomPooledRequest = 256;
size_t randomPoolLeft();

}  // namespace quillfen
