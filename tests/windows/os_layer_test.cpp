// The Windows side of the engine's operating-system layer, run under Wine:
// per-user folders under a home folder whose name is not ASCII, atomic
// replacement, error texts, paths, host facts, the system trust store and
// the launch-at-login value.
#include <gtest/gtest.h>

#include <windows.h>

#include <boost/asio/ssl/context.hpp>
#include <openssl/x509.h>

#include "daemon/credentials.hpp"
#include "daemon/os/tls_trust.hpp"
#include "daemon/os/windows/text.hpp"
#include "daemon/protocol.hpp"
#include "daemon/sysinfo.hpp"
#include "daemon/util/files.hpp"
#include "desktop/settings.hpp"
#include "platform/windows/autostart_windows.hpp"
#include "tests/support/temp_home.hpp"

using namespace quillfen;
using namespace quillfen::testing;

namespace {

// Calls the layer through its public functions, then looks at what really ended up on disk, in the
// registry or in OpenSSL's store. Tests that touch files start with a TempHome and build each
// expected path from home.path(), so the results don't depend on the account running them.
// Failures are mostly compared by the start of their text, because the system's own wording
// follows it. The host, trust and autostart tests work on the real process and user instead, so
// they check properties of the answer or undo what they wrote.
bool readOnly(const std::string& path) {  // the "read-only" attribute
    DWORD attrs = GetFileAttributesW(os::windows::widen(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY);
}

}  // namespace

TEST(WindowsFolders, SettingsUnderLocalAppDataAndCredentialsUnderTheProfile) {
    TempHome home;  // USERPROFILE: a fresh folder named "quillfen-home-Zoë Ünal-..."
    // The bytes are UTF-8: c3 ab is ë and c3 9c is Ü. Without this check a plain ASCII home would
    // let the test pass without trying the conversion to wide strings at all.
    ASSERT_NE(home.path().find("Zo\xc3\xab \xc3\x9cnal"), std::string::npos);
    std::string local = home.path() + "\\AppData\\Local";
    home.setLocalAppData(local);

    // Two roots are in play: the settings follow LOCALAPPDATA, while the credentials follow the
    // profile and stay put when LOCALAPPDATA changes.
    EXPECT_EQ(daemon::ConfigDir(), local + "\\qf");
    EXPECT_EQ(daemon::CredentialsPath(), home.path() + "\\.config\\qf\\credentials.json");
    EXPECT_EQ(desktop::desktopConfigPath(), local + "\\qf\\desktop.json");

    daemon::Credentials creds;
    creds.AccessToken = "token";
    creds.ServerURL = "http://127.0.0.1:1";
    ASSERT_TRUE(daemon::SaveCredentials(creds));
    // The path is spelled out instead of taken from CredentialsPath(), so this proves where the
    // file landed. The text searched for has a space after the colon, which also pins the JSON
    // layout.
    EXPECT_NE(TempHome::readFile(home.path() + "\\.config\\qf\\credentials.json").find("\"access_token\": \"token\""),
              std::string::npos);
    // readOnly() answers false for a file it can't query too, so it is the read above that shows
    // the file exists.
    EXPECT_FALSE(readOnly(daemon::CredentialsPath()));
    auto loaded = daemon::LoadCredentials();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->AccessToken, "token");

    desktop::DesktopConfig cfg = desktop::loadDesktopConfig();
    cfg.Port = 4321;
    ASSERT_TRUE(desktop::saveDesktopConfig(cfg));
    // The exact list also shows that the credentials did not land among the settings.
    EXPECT_EQ(TempHome::list(local + "\\qf"), std::vector<std::string>{"desktop.json"});
    EXPECT_EQ(desktop::loadDesktopConfig().Port, 4321);

    // Without LOCALAPPDATA the settings move under the profile's ".config".
    home.setLocalAppData("");
    EXPECT_EQ(daemon::ConfigDir(), home.path() + "\\.config\\qf");
}

TEST(WindowsFiles, AtomicReplaceKeepsTheOldContentUntilTheNewIsComplete) {
    TempHome home;
    std::string path = home.path() + "\\state.json";
    ASSERT_TRUE(files::writeAtomic(path, "old"));
    // The second write is the one that matters: it has to replace an existing file, where the
    // first only creates one.
    ASSERT_TRUE(files::writeAtomic(path, "new"));
    EXPECT_EQ(TempHome::readFile(path), "new");
    EXPECT_EQ(TempHome::list(home.path()), std::vector<std::string>{"state.json"});  // no temporary file left

    // A folder in the file's place: the replace fails, the error says so,
    // the folder stays and no temporary file remains.
    std::string blocked = home.path() + "\\blocked.json";
    // The file inside makes blocked.json a folder with content, which a rename can't replace.
    TempHome::writeFile(blocked + "\\keep", "x");
    auto refused = files::writeAtomic(blocked, "lost");
    ASSERT_FALSE(refused);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins with"
    // and a reason may follow.
    EXPECT_EQ(refused.error().text().rfind("rename " + blocked + ": ", 0), 0u) << refused.error().text();
    EXPECT_EQ(TempHome::readFile(blocked + "\\keep"), "x");
    // Vectors compare in order, so this relies on list() giving sorted names. state.json is still
    // there from the first half.
    EXPECT_EQ(TempHome::list(home.path()), (std::vector<std::string>{"blocked.json", "state.json"}));
}

TEST(WindowsFiles, ErrorsNameTheStepThePathAndTheSystemsReason) {
    TempHome home;
    std::string missing = home.path() + "\\nope\\x.json";
    auto read = files::readAll(missing);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text().rfind("open " + missing + ": ", 0), 0u);
    // Being longer than the prefix shows that a reason follows, without tying the test to the
    // system's wording.
    EXPECT_GT(read.error().text().size(), ("open " + missing + ": ").size());

    auto write = files::writeAtomic(missing, "x");
    ASSERT_FALSE(write);
    // The temporary file is opened beside the target before anything else, so a missing folder is
    // reported under the temporary name. What comes after ".tmp-" is left open.
    EXPECT_EQ(write.error().text().rfind("open " + missing + ".tmp-", 0), 0u) << write.error().text();

    TempHome::writeFile(home.path() + "\\plain", "x");
    auto dirs = files::makeDirs(home.path() + "\\plain\\sub");
    ASSERT_FALSE(dirs);
    // The error names the path component that is in the way, not the whole path asked for.
    EXPECT_EQ(dirs.error().text(), "mkdir " + home.path() + "\\plain: not a directory");

    auto removed = files::remove(home.path() + "\\nope.json");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text().rfind("remove ", 0), 0u);
}

TEST(WindowsPaths, JoinAndDirNameSpeakWindows) {
    struct Case {
        std::string got, want;
    };
    // In the second case the parts make C:\a\b\c\..\d, which folds to C:\a\b\d. An empty first
    // part is dropped and leaves a relative path, not one starting at the root. A drive root keeps
    // its backslash because "C:" alone means the current folder on that drive.
    const Case cases[] = {
        {files::join({"C:\\Users\\Zo\xc3\xab", ".config", "qf"}), "C:\\Users\\Zo\xc3\xab\\.config\\qf"},
        {files::join({"C:/a//b", "./c", "../d"}), "C:\\a\\b\\d"},
        {files::join({"", ".config", "qf", "credentials.json"}), ".config\\qf\\credentials.json"},
        {files::join({"\\\\server\\share", "x"}), "\\\\server\\share\\x"},
        {files::dirName("C:\\x\\y.json"), "C:\\x"},
        {files::dirName("C:\\x"), "C:\\"},
        {files::dirName("y.json"), "."},
        {files::dirName("\\\\server\\share\\y.json"), "\\\\server\\share\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WindowsHost, InventoryAsTheWindowsClientReportsIt) {
    auto info = daemon::CollectSystemInfo();
    EXPECT_EQ(info.OS, "windows");
    EXPECT_EQ(info.Arch, "amd64");
    EXPECT_EQ(daemon::kBuildPlatform, "windows/amd64");
    // Plain zeros are the expected report for memory and uptime here, so code that starts to fill
    // them in has to change these lines too.
    EXPECT_EQ(info.TotalMemoryMB, 0);
    EXPECT_EQ(info.UptimeSec, 0);
    // The container check reads rooted paths ("/.dockerenv", "/proc/..."),
    // which Wine resolves on the Linux host: what it finds there says
    // nothing about Windows, so it is not checked here.
    EXPECT_EQ(info.PID, static_cast<int64_t>(GetCurrentProcessId()));
    EXPECT_GE(info.CPUCount, 1);
    EXPECT_FALSE(info.Hostname.empty());
    // Expects a domain, a backslash and a user. For "PC\zoe" the backslash is at 2 and the size is
    // 6, so both sides have text; "PC\" would fail with 3 < 3.
    auto slash = info.Username.find('\\');
    ASSERT_NE(slash, std::string::npos) << info.Username;
    EXPECT_GT(slash, 0u);
    EXPECT_LT(slash + 1, info.Username.size());
}

TEST(WindowsTrust, TheSystemRootStoreFillsOpenSslsStore) {
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    ASSERT_TRUE(os::trustSystemAuthorities(ctx));
    // A new context starts with an empty store, so whatever it holds now came from the call above.
    // Both getters lend their result, so nothing is freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
    EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0);
}

TEST(WindowsAutostart, RunValueHoldsTheQuotedProgramPathAndGoes) {
    // Gives nullopt when the value can't be read, which keeps "deleted" apart from "empty". The
    // size goes in as bytes, not characters, and RegGetValueW makes sure a string ends in a null.
    auto read = [] () -> std::optional<std::wstring> {
        wchar_t buf[4096];
        DWORD size = sizeof buf;
        LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                  L"QuillfenDesktop", RRF_RT_REG_SZ, nullptr, buf, &size);
        if (rc != ERROR_SUCCESS) return std::nullopt;
        return std::wstring(buf);
    };
    wchar_t exe[4096];
    DWORD n = GetModuleFileNameW(nullptr, exe, 4096);
    // The quotes keep a path with spaces together as one program name in the command line.
    std::wstring want = L"\"" + std::wstring(exe, n) + L"\"";

    ASSERT_TRUE(platform::windows::setSessionAutoStart(true));
    ASSERT_TRUE(platform::windows::setSessionAutoStart(true));  // twice: same value
    EXPECT_EQ(read(), want);
    ASSERT_TRUE(platform::windows::setSessionAutoStart(false));
    EXPECT_EQ(read(), std::nullopt);
    EXPECT_TRUE(platform::windows::setSessionAutoStart(false));  // not there: still a success
}
