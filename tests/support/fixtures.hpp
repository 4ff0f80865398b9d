#pragma once
// Byte-exact sample files kept under tests/fixtures/, and other files of the
// source tree.
#include <string>

namespace quillfen::testing {

// The whole content of tests/fixtures/<name>; throws when it cannot be read.
std::string readFixture(const std::string& name);
// The whole content of a file of the source tree, by its path from the root
// (for the page's files that both sides must agree on); throws likewise.
std::string readSourceFile(const std::string& path);

}  // namespace quillfen::testing
