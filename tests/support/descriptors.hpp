#pragma once
// How many descriptors this process has open (Linux: /proc/self/fd), for
// tests that check a component gives back what it opened.
#include <cstddef>

namespace quillfen::testing {

size_t openDescriptors();

}  // namespace quillfen::testing
