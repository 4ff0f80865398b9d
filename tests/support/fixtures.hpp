#pragma once
// Byte-exact sample files kept under tests/fixtures/.
#include <string>

namespace quillfen::testing {

// The whole content of tests/fixtures/<name>; throws when it cannot be read.
std::string readFixture(const std::string& name);

}  // namespace quillfen::testing
