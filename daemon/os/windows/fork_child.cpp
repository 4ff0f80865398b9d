#include "daemon/os/fork_child.hpp"

namespace quillfen::os {

void atForkChild(void (*)()) {}  // Windows has no fork

}  // namespace quillfen::os
