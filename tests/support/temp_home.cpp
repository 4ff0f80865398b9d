#include "tests/support/temp_home.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/env.hpp"

namespace quillfen::testing {

TempHome::TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillfen-home-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    oldHome_ = getEnv("HOME");
    oldLocalAppData_ = getEnv("LOCALAPPDATA");
    ::setenv("HOME", path_.c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
}

TempHome::~TempHome() {
    restoreEnv("HOME", oldHome_);
    restoreEnv("LOCALAPPDATA", oldLocalAppData_);
    std::error_code ec;
    // Folders a test made unwritable must not keep the tree from going.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
}

void TempHome::setLocalAppData(const std::string& value) { ::setenv("LOCALAPPDATA", value.c_str(), 1); }

void TempHome::writeFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string TempHome::readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool TempHome::exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

unsigned TempHome::mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> TempHome::list(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quillfen::testing
