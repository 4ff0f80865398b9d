// The Debian package that `make package` builds with CPack: its name, its
// control fields with the dependencies worked out from the binaries, the
// files it installs (programs, desktop entry naming /usr/bin, icons, the
// copyright file and changelog; not the test tools), and lintian's verdict.
#include <gtest/gtest.h>

#ifdef QUILLFEN_NO_LINUX_SHELL
TEST(Package, NeedsTheDesktopProgram) { GTEST_SKIP() << "built without the desktop program"; }
#else

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/child_process.hpp"

using namespace std::chrono_literals;
using quillfen::testing::ChildProcess;

namespace {

// A status of -1 means that no exit status came back in time, so a check against 0 fails for it
// too.
struct Output {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads standard output until readLine gives nothing more, and only then waits for the exit and
// takes the error text. The 300s applies to each read and again to the exit, not to the whole run.
// Each line gets its "\n" back, so non-empty output ends in a newline, which field() and the
// listing loop below depend on.
Output run(const std::string& program, const std::vector<std::string>& args) {
    ChildProcess p(program, args);
    Output r;
    while (auto line = p.readLine(300s)) r.out += *line + "\n";
    r.status = p.waitExit(300s).value_or(-1);
    r.err = p.errorText();
    return r;
}

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the XXXXXX inside t itself, so it needs a writable string. On failure
        // the path stays empty, which the test checks before building.
        std::string t = (std::filesystem::temp_directory_path() / "quillfen-package-XXXXXX").string();
        path = ::mkdtemp(t.data()) ? t : "";
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string path;
};

std::string field(const std::string& deb, const std::string& name) {
    auto r = run("/usr/bin/dpkg-deb", {"--field", deb, name});
    EXPECT_EQ(r.status, 0) << r.err;
    // Drops the newline that run() added: "amd64\n" has 6 characters and the first 5 are kept.
    // Empty output is returned as it is, because size() - 1 would wrap around.
    return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
}

}  // namespace

TEST(Package, ADebWithTheProgramsEntryIconsAndComputedDependencies) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string build = quillfen::testing::builtProgram("");
    const std::string cpack = std::filesystem::path(QUILLFEN_CMAKE_COMMAND).parent_path() / "cpack";
    auto made = run(cpack, {"-G", "DEB", "-B", dir.path, "--config", build + "/CPackConfig.cmake"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;

    const std::string deb = dir.path + "/quillfen-desktop_" QUILLFEN_PACKAGE_VERSION "_amd64.deb";
    ASSERT_TRUE(std::filesystem::exists(deb)) << made.out;

    EXPECT_EQ(field(deb, "Package"), "quillfen-desktop");
    EXPECT_EQ(field(deb, "Version"), QUILLFEN_PACKAGE_VERSION);
    EXPECT_EQ(field(deb, "Architecture"), "amd64");
    const std::string depends = field(deb, "Depends");
    for (const char* lib : {"libc6", "libstdc++6", "libcurl4", "libre2-9", "libwebkit2gtk-4.1-0", "libgtk-3-0"}) {
        // A substring search, so a version constraint after the library's name does not matter.
        EXPECT_NE(depends.find(lib), std::string::npos) << lib << " missing in: " << depends;
    }

    auto listing = run("/usr/bin/dpkg-deb", {"--contents", deb});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::vector<std::string> files;
    for (size_t start = 0; start < listing.out.size();) {
        size_t end = listing.out.find('\n', start);
        std::string line = listing.out.substr(start, end - start);
        // run() ended the last line with a newline, so find() succeeds for each line. With npos,
        // end + 1 would wrap to 0 and the loop would start over.
        start = end + 1;
        EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
        // The path is what follows the last space of the line, which holds for names without
        // spaces.
        files.push_back(line.substr(line.rfind(' ') + 1));
    }
    auto has = [&](const std::string& path) { return std::ranges::find(files, path) != files.end(); };
    std::vector<std::string> wanted = {
        "./usr/bin/quillfen-desktop",
        "./usr/bin/quillfen-daemon",
        "./usr/share/applications/quillfen-desktop.desktop",
        "./usr/share/doc/quillfen-desktop/copyright",
        "./usr/share/doc/quillfen-desktop/changelog.gz",
    };
    for (int size : {256, 128, 64, 32, 24, 16}) {
        wanted.push_back("./usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                         "/apps/quillfen-desktop.png");
    }
    for (const auto& path : wanted) EXPECT_TRUE(has(path)) << path << " missing in:\n" << listing.out;
    EXPECT_FALSE(has("./usr/bin/quillfen-bridge"));
    EXPECT_FALSE(has("./usr/bin/quillfen-relay"));

    // The entry names the installed program, not the build's staging folder.
    auto entry = run("/bin/sh", {"-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -xOf - ./usr/share/applications/quillfen-desktop.desktop", deb});
    ASSERT_EQ(entry.status, 0) << entry.err;
    // The newlines on both sides make this match a whole line, not part of a longer command.
    EXPECT_NE(entry.out.find("\nExec=\"/usr/bin/quillfen-desktop\"\n"), std::string::npos) << entry.out;

    // A missing lintian fails the test instead of skipping it.
    ASSERT_EQ(::access("/usr/bin/lintian", X_OK), 0) << "lintian is not installed (scripts/install-deps.sh installs it)";
    // Lintian's warnings do not fail the run, only its errors.
    auto lint = run("/usr/bin/lintian", {"--fail-on", "error", deb});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;
}

#endif
