#include "daemon/util/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <type_traits>

#include "daemon/os/fork_child.hpp"

namespace quillfen {
namespace {

// The unused bytes are the last `left` of `bytes`.
struct Pool {
    unsigned char bytes[kRandomPoolBytes];
    size_t left;
};
// Trivially destructible on purpose: with MinGW-w64 the destructor of a
// thread_local object can run after its storage is gone (docs/reliability.md,
// defect 8). Zero-initialised, so every thread starts with an empty pool.
static_assert(std::is_trivially_destructible_v<Pool>);
thread_local Pool pool;

// A forked child's one thread is a copy of the forking thread, pool included:
// drawing from it would repeat what the parent draws next.
void forgetPoolInChild() {
    OPENSSL_cleanse(pool.bytes, sizeof pool.bytes);
    pool.left = 0;
}

bool refill() {
    static const bool forkHandled = (os::atForkChild(&forgetPoolInChild), true);
    (void)forkHandled;
    if (RAND_bytes(pool.bytes, static_cast<int>(sizeof pool.bytes)) != 1) {
        pool.left = 0;
        return false;
    }
    pool.left = sizeof pool.bytes;
    return true;
}

}  // namespace

Result<std::string> randomBytes(size_t n) {
    std::string out(n, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    if (n > kRandomPooledRequest) {
        if (n > static_cast<size_t>(INT_MAX) || RAND_bytes(dst, static_cast<int>(n)) != 1)
            return fail("the system's random source failed");
        return out;
    }
    size_t done = 0;
    while (done < n) {
        if (pool.left == 0 && !refill()) return fail("the system's random source failed");
        size_t take = std::min(n - done, pool.left);
        unsigned char* from = pool.bytes + (sizeof pool.bytes - pool.left);
        std::copy_n(from, take, dst + done);
        OPENSSL_cleanse(from, take);
        pool.left -= take;
        done += take;
    }
    return out;
}

size_t randomPoolLeft() { return pool.left; }

}  // namespace quillfen
