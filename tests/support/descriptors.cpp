/*
 * Counts the entries of /proc/self/fd, the listing's own descriptor included; 0 when it cannot be
 * opened.
 */
#include "tests/support/descriptors.hpp"

#include <dirent.h>

namespace quillfen::testing {

size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace quillfen::testing
