#include "tests/support/temp_home.hpp"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/env.hpp"

#if defined(_WIN32)
#include <windows.h>

#include "daemon/os/windows/text.hpp"
#else
#include <cerrno>
#include <cstring>
#endif

namespace quillfen::testing {
namespace {

// Paths are UTF-8 text here; on Windows std::filesystem would read a narrow
// string in the ANSI code page.
std::filesystem::path fsPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Of(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

#if defined(_WIN32)
// The home folder's variable on Windows is USERPROFILE. The folder's name
// holds letters outside ASCII, as many users' names do.
constexpr const char* kHomeVariable = "USERPROFILE";
#else
constexpr const char* kHomeVariable = "HOME";
#endif

}  // namespace

TempHome::TempHome() {
#if defined(_WIN32)
    // Process ids come back soon under Wine, and a test program that was
    // killed leaves its folders behind: only a folder made here is used.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path dir;
    do {
        std::string name = "quillfen-home-Zo\xc3\xab \xc3\x9cnal-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(counter++);
        dir = std::filesystem::temp_directory_path() / fsPath(name);
    } while (!std::filesystem::create_directory(dir));
    path_ = utf8Of(dir);
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillfen-home-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
#endif
    oldHome_ = getEnv(kHomeVariable);
    oldLocalAppData_ = getEnv("LOCALAPPDATA");
    restoreEnv(kHomeVariable, path_);
    restoreEnv("LOCALAPPDATA", std::nullopt);
    // The history on disk goes below the home folder too.
    oldDataHome_ = getEnv("XDG_DATA_HOME");
    restoreEnv("XDG_DATA_HOME", std::nullopt);
}

TempHome::~TempHome() {
    restoreEnv(kHomeVariable, oldHome_);
    restoreEnv("LOCALAPPDATA", oldLocalAppData_);
    restoreEnv("XDG_DATA_HOME", oldDataHome_);
    std::error_code ec;
    // Folders a test made unwritable must not keep the tree from going.
    for (auto it = std::filesystem::recursive_directory_iterator(fsPath(path_), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, ec);
    }
    std::filesystem::permissions(fsPath(path_), std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(fsPath(path_), ec);
}

void TempHome::setLocalAppData(const std::string& value) { restoreEnv("LOCALAPPDATA", value); }

void TempHome::setHome(const std::string& dir) { restoreEnv(kHomeVariable, dir); }

void TempHome::writeFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(fsPath(path).parent_path());
    std::ofstream f(fsPath(path), std::ios::binary | std::ios::trunc);
    f << bytes;
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string TempHome::readFile(const std::string& path) {
    std::ifstream f(fsPath(path), std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool TempHome::exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(fsPath(path), ec).type() != std::filesystem::file_type::not_found && !ec;
}

unsigned TempHome::mode(const std::string& path) {
#if defined(_WIN32)
    (void)path;
    return 0;  // Windows keeps no permission bits
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
#endif
}

std::vector<std::string> TempHome::list(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fsPath(dir), ec)) names.push_back(utf8Of(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

std::string TempHome::native(std::string path) {
#if defined(_WIN32)
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
}

std::vector<std::string> TempHome::notFoundTexts() {
#if defined(_WIN32)
    return {os::windows::errorText(ERROR_FILE_NOT_FOUND), os::windows::errorText(ERROR_PATH_NOT_FOUND)};
#else
    return {std::strerror(ENOENT)};
#endif
}

}  // namespace quillfen::testing
