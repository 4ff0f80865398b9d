/*
 * Joins a relative path to the source root built in as QUILLFEN_TEST_SOURCE_DIR and reads that
 * file; readFixture only adds the fixtures directory.
 */
#include "tests/support/fixtures.hpp"

#include <filesystem>

#include "tests/support/temp_home.hpp"

namespace quillfen::testing {

std::string readSourceFile(const std::string& path) {
    std::filesystem::path root = QUILLFEN_TEST_SOURCE_DIR;
    return TempHome::readFile((root / path).string());
}

std::string readFixture(const std::string& name) { return readSourceFile("tests/fixtures/" + name); }

}  // namespace quillfen::testing
