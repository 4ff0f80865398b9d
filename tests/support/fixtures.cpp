#include "tests/support/fixtures.hpp"

#include <filesystem>

#include "tests/support/temp_home.hpp"

namespace quillfen::testing {

std::string readFixture(const std::string& name) {
    std::filesystem::path root = QUILLFEN_TEST_SOURCE_DIR;
    return TempHome::readFile((root / "tests" / "fixtures" / name).string());
}

}  // namespace quillfen::testing
