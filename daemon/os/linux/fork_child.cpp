/*
 * Registers a child handler alone; later calls add theirs, run in registration order.
 */
#include "daemon/os/fork_child.hpp"

#include <pthread.h>

namespace quillfen::os {

void atForkChild(void (*fn)()) { (void)pthread_atfork(nullptr, nullptr, fn); }

}  // namespace quillfen::os
