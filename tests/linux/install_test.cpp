// `cmake --install` of this build tree into a temporary prefix: the program,
// its desktop entry (valid, naming the installed executable) and its icon in
// the hicolor sizes.
#include <gtest/gtest.h>

#ifdef QUILLFEN_NO_LINUX_SHELL
TEST(Install, NeedsTheDesktopProgram) { GTEST_SKIP() << "built without the desktop program"; }
#else

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/util/files.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/png.hpp"

using namespace quillfen;
using namespace std::chrono_literals;
using quillfen::testing::ChildProcess;

namespace {

struct Installed {
    // Stays negative unless the process is seen to exit, so a time-out cannot pass for success.
    int status = -1;
    std::string output;
};

// Reads the output to its end before waiting for the exit, so a full pipe cannot stall the child.
// The error text is added last, and the whole is shown if the install fails.
Installed install(const std::string& prefix) {
    ChildProcess p(QUILLFEN_CMAKE_COMMAND, {"--install", quillfen::testing::builtProgram(""), "--prefix", prefix});
    Installed r;
    while (auto line = p.readLine(120s)) r.output += *line + "\n";
    r.status = p.waitExit(120s).value_or(-1);
    r.output += p.errorText();
    return r;
}

// The newline before the key ties the match to the start of a line, so "Exec" does not find
// "TryExec". For "Type" the position moves on by 4 + 2, past the newline, the name and the equals
// sign. A missing key gives an empty string, and a last line without a newline is read to its end.
std::string entryValue(const std::string& entry, const std::string& key) {
    size_t at = entry.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return entry.substr(at, entry.find('\n', at) - at);
}

class TempDir {
public:
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "quillfen-install-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in t itself, so t is the real path
        // afterwards. On failure the path is left empty, which installUnder checks.
        path = ::mkdtemp(t.data()) ? t : "";
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string path;
};

}  // namespace

class Install : public ::testing::Test {
protected:
    // Installs under <temporary folder>/<under>; the prefix used.
    std::string installUnder(const std::string& under) {
        // EXPECT is used because the function returns a value; it does not stop the test, so
        // callers look at HasFailure before going on.
        EXPECT_FALSE(dir_.path.empty());
        std::string prefix = dir_.path + "/" + under;
        auto r = install(prefix);
        EXPECT_EQ(r.status, 0) << r.output;
        return prefix;
    }
    const std::string& dir() const { return dir_.path; }

private:
    TempDir dir_;
};

TEST_F(Install, PutsTheProgramItsDesktopEntryAndIconsWhereADesktopFindsThem) {
    const std::string prefix = installUnder("usr");
    if (HasFailure()) return;

    const std::string exe = prefix + "/bin/quillfen-desktop";
    EXPECT_EQ(::access(exe.c_str(), X_OK), 0) << exe;

    const std::string entryPath = prefix + "/share/applications/quillfen-desktop.desktop";
    auto entry = files::readAll(entryPath);
    ASSERT_TRUE(entry) << entry.error().text();
    EXPECT_TRUE(entry->starts_with("[Desktop Entry]\n"));
    EXPECT_EQ(entryValue(*entry, "Type"), "Application");
    EXPECT_EQ(entryValue(*entry, "Name"), "Quillfen Desktop");
    EXPECT_EQ(entryValue(*entry, "Exec"), "\"" + exe + "\"");
    // A plain path without quotes, unlike Exec, which is a command line.
    EXPECT_EQ(entryValue(*entry, "TryExec"), exe);
    EXPECT_EQ(entryValue(*entry, "Icon"), "quillfen-desktop");
    EXPECT_EQ(entryValue(*entry, "StartupWMClass"), "Quillfen Desktop");
    // The validator is optional: where it is not installed, the checks above stand alone.
    if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
        ChildProcess validate("desktop-file-validate", {entryPath});
        auto status = validate.waitExit(60s);
        std::string said;
        while (auto line = validate.readLine(1s)) said += *line + "\n";
        EXPECT_EQ(status, 0) << said << validate.errorText();
        // The tool can print warnings and still exit with 0, so the output must be empty too.
        EXPECT_EQ(said, "") << "desktop-file-validate has remarks";
    }

    for (int size : {256, 128, 64, 32, 24, 16}) {
        const std::string icon = prefix + "/share/icons/hicolor/" + std::to_string(size) + "x" +
                                 std::to_string(size) + "/apps/quillfen-desktop.png";
        auto bytes = files::readAll(icon);
        ASSERT_TRUE(bytes) << icon;
        // Decoding the image catches a valid icon put in the folder of another size, which a check
        // for the file alone would miss.
        auto img = quillfen::testing::decodePng(*bytes);
        ASSERT_TRUE(img) << icon;
        EXPECT_EQ(img->width, size);
        EXPECT_EQ(img->height, size);
    }
}

TEST_F(Install, QuotesAnUnusualPrefixInTheEntrysCommandLine) {
    // Each odd character tests a rule of its own: the space needs the quotes, '$' is reserved
    // inside them, and '%' would otherwise start a field code.
    const std::string prefix = installUnder("my apps $HOME 100%");
    if (HasFailure()) return;
    auto entry = files::readAll(prefix + "/share/applications/quillfen-desktop.desktop");
    ASSERT_TRUE(entry);
    // One argument in double quotes, '$' escaped and '%' doubled, then the
    // backslash written as "\\" in the file.
    EXPECT_EQ(entryValue(*entry, "Exec"), "\"" + dir() + "/my apps \\\\$HOME 100%%/bin/quillfen-desktop\"");
}

#endif
