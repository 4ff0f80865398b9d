#include "daemon/util/random.hpp"

#include <openssl/rand.h>

#include <climits>

namespace quillfen {

Result<std::string> randomBytes(size_t n) {
    std::string out(n, '\0');
    if (n > static_cast<size_t>(INT_MAX) ||
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        return fail("the system's random source failed");
    }
    return out;
}

}  // namespace quillfen
