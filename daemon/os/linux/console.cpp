#include "daemon/os/console.hpp"

namespace quillfen::os {

void writeStandardStreamsAsIs() {}  // Linux streams never translate

}  // namespace quillfen::os
