// The built-in search for the installed WebView2 runtime, under Wine, against
// registrations of its own (two keys standing for the machine's and the
// user's hive, in the registry's 32-bit view as the runtime writes them) and
// runtime folders of its own: the client DLL is the test stand-in
// EmbeddedBrowserWebView.dll (tests/windows/webview2_standin.cpp), or a
// system DLL where a DLL without the runtime's export is wanted.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/os/windows/text.hpp"
#include "platform/windows/webview2_runtime.hpp"

using namespace quillfen;
using namespace quillfen::platform::windows;
using os::windows::narrow;
using os::windows::widen;

namespace {

// Sets up registrations and runtime folders, runs findWebViewRuntime() on them and checks either
// the runtime it found or the reason it gave. RuntimeFolders owns the scratch keys and the folder;
// registerRuntime() has to fill them before the search runs. A successful search hands back a
// loaded module, which a test puts in found_ so that TearDown() can unload it before deleting the
// file. The environment test goes one step further: it starts the found runtime through
// createEnvironment(), waits for an EnvironmentHandler to be called and reads back the calls the
// DLL recorded.
std::wstring windowsPath(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return widen(path);
}

// None writes no registry value and EmptyValue writes an empty one. The others write a folder
// path: NoDll leaves that folder without a DLL, NoExport puts an unsuitable DLL in it, and
// NoVersion has a usable DLL under a folder name that is no version.
enum class Kind { None, EmptyValue, StandIn, NoDll, NoExport, NoVersion };

struct Registration {
    Kind kind = Kind::None;
    std::string version = "138.0.3351.48";
    size_t channel = 0;  // index into kRuntimeChannels
};

// When error is set, registered and version are not looked at.
struct Case {
    const char* name;
    Registration machine;
    Registration user;
    // Expected: where and which version, or (when `error` is set) a part of the error text.
    std::string registered;
    std::string version;
    std::string error;
};

class RuntimeFolders : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        // The process id keeps parallel runs apart and the counter keeps the tests of one run
        // apart.
        folder_ = std::filesystem::path(temp) / ("quillfen-runtime-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                 std::to_string(counter_++));
        std::filesystem::create_directories(folder_);
        // This name has no counter, so tests of one process share it and depend on TearDown()
        // deleting the tree in between.
        key_ = L"Software\\Quillfen Tests\\Runtime search " + std::to_wstring(GetCurrentProcessId());
        for (const wchar_t* hive : {L"machine", L"user"}) {
            HKEY h = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (key_ + L"\\" + hive).c_str(), 0, nullptr, 0,
                                      KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &h, nullptr),
                      ERROR_SUCCESS);
            (hive == std::wstring(L"machine") ? roots_.machine : roots_.user) = h;
        }
    }

    void TearDown() override {
        // Windows won't delete the file of a loaded DLL, so the module goes before the folder.
        if (found_) FreeLibrary(found_);
        RegCloseKey(roots_.machine);
        RegCloseKey(roots_.user);
        RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str());
        // The error is collected and dropped: a DLL that a test leaves loaded keeps its file in
        // place, and that must not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    // Writes one registration below `root`, in the registry view `view`,
    // with its runtime folder.
    void registerRuntime(HKEY root, const char* hive, const Registration& r, REGSAM view = KEY_WOW64_32KEY) {
        if (r.kind == Kind::None) return;
        std::wstring value;
        if (r.kind != Kind::EmptyValue) {
            // The last folder name is where the version is read from, so "Application" gives a
            // path that names none.
            const std::string last = r.kind == Kind::NoVersion ? "Application" : r.version;
            const auto runtime = folder_ / hive / last;
            const auto dlls = runtime / "EBWebView" / "x64";
            std::filesystem::create_directories(dlls);
            const auto dll = (dlls / "EmbeddedBrowserWebView.dll").wstring();
            if (r.kind == Kind::StandIn || r.kind == Kind::NoVersion) {
                // FALSE allows overwriting, which is needed when one test registers the same hive
                // and version twice.
                ASSERT_TRUE(CopyFileW(windowsPath(QUILLFEN_STANDIN_DLL).c_str(), dll.c_str(), FALSE));
            } else if (r.kind == Kind::NoExport) {
                wchar_t system[MAX_PATH];
                ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
                // A real system DLL loads without trouble, so the search gets as far as looking
                // for the export.
                ASSERT_TRUE(CopyFileW((std::wstring(system) + L"\\version.dll").c_str(), dll.c_str(), FALSE));
            }
            value = runtime.wstring();
        }
        const std::wstring key = std::wstring(kClientStateKey) + kRuntimeChannels[r.channel].guid;
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        // The length is in bytes and counts the closing null, so even an empty value is written as
        // 2 bytes.
        ASSERT_EQ(RegSetValueExW(h, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(h);
    }

    static inline int counter_ = 0;
    std::filesystem::path folder_;
    std::wstring key_;
    RegistryRoots roots_{nullptr, nullptr};
    HMODULE found_ = nullptr;
};

class RuntimeSearch : public RuntimeFolders, public ::testing::WithParamInterface<Case> {};

TEST_P(RuntimeSearch, FindsTheRuntimeOrSaysWhyNot) {
    const Case& c = GetParam();
    registerRuntime(roots_.machine, "machine", c.machine);
    registerRuntime(roots_.user, "user", c.user);
    auto runtime = findWebViewRuntime(roots_);
    if (!c.error.empty()) {
        ASSERT_FALSE(runtime) << "found " << runtime->registered;
        EXPECT_NE(runtime.error().text().find(c.error), std::string::npos) << runtime.error().text();
        return;
    }
    ASSERT_TRUE(runtime) << runtime.error().text();
    // Stored before the checks below, so the module is unloaded even if one of them fails.
    found_ = runtime->module;
    EXPECT_EQ(runtime->registered, c.registered);
    EXPECT_EQ(runtime->version, c.version);
    // Takes the word after the last space: "stable channel, user" gives "user", the folder name
    // registerRuntime() was called with.
    const std::string hive = c.registered.substr(c.registered.rfind(' ') + 1);
    EXPECT_EQ(std::filesystem::path(runtime->clientDll),
              folder_ / hive / c.version / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
    EXPECT_NE(runtime->create, nullptr);
}

const Registration standIn{Kind::StandIn};
const Registration userStandIn{Kind::StandIn, "120.0.2210.91"};
// The build is the third number: 1000 is below the required 1150, while the 2210 of userStandIn
// passes.
const Registration older{Kind::StandIn, "99.0.1000.1"};

// The cases fix the search order: within a channel the machine comes before the user, but a stable
// runtime of the user wins over a beta of the machine. A candidate that is too old or lacks the
// export doesn't end the search; its reason is reported only when nothing later fits.
INSTANTIATE_TEST_SUITE_P(
    Registrations, RuntimeSearch,
    ::testing::Values(
        Case{"MachineHive", standIn, {}, "stable channel, machine", "138.0.3351.48", ""},
        Case{"UserHive", {}, userStandIn, "stable channel, user", "120.0.2210.91", ""},
        Case{"BothHivesTheMachineFirst", standIn, userStandIn, "stable channel, machine", "138.0.3351.48", ""},
        Case{"EmptyValueIsNotInstalled", {Kind::EmptyValue}, userStandIn, "stable channel, user", "120.0.2210.91", ""},
        Case{"NothingRegistered", {}, {}, "", "", "no WebView2 runtime is installed"},
        Case{"OnlyEmptyValues", {Kind::EmptyValue}, {Kind::EmptyValue}, "", "", "no WebView2 runtime is installed"},
        Case{"OlderVersionRefused", older, {}, "", "",
             "WebView2 runtime 99.0.1000.1 is older than the oldest this program works with (build 1150)"},
        Case{"OlderMachineNewerUser", older, userStandIn, "stable channel, user", "120.0.2210.91", ""},
        Case{"VersionFolderWithoutDll", {Kind::NoDll}, {}, "", "", "EmbeddedBrowserWebView.dll is missing"},
        Case{"DllWithoutTheExport", {Kind::NoExport}, {}, "", "",
             "EmbeddedBrowserWebView.dll does not export CreateWebViewEnvironmentWithOptionsInternal"},
        Case{"DllWithoutTheExportThenUser", {Kind::NoExport}, userStandIn, "stable channel, user", "120.0.2210.91",
             ""},
        Case{"FolderNamingNoVersion", {Kind::NoVersion}, {}, "", "", "names no version"},
        Case{"BetaChannel", {Kind::StandIn, "140.0.3485.14", 1}, {}, "beta channel, machine", "140.0.3485.14", ""},
        Case{"StableBeforeBeta", {Kind::StandIn, "140.0.3485.14", 1}, userStandIn, "stable channel, user",
             "120.0.2210.91", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The machine's registration as the runtime writes it: in the registry's
// 32-bit view. One in the 64-bit view is not the runtime's. (This writes the
// test prefix's own HKEY_LOCAL_MACHINE and takes it out again.)
TEST_F(RuntimeFolders, TheMachineRegistrationIsReadFromThe32BitView) {
    const std::wstring key = std::wstring(kClientStateKey) + kRuntimeChannels[0].guid;
    HKEY existing = nullptr;
    // A registration that is already there, in either view, stops the test before Cleanup exists;
    // otherwise its destructor would delete that key.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | view, &existing) == ERROR_SUCCESS) {
            RegCloseKey(existing);
            GTEST_SKIP() << "this prefix has a runtime of its own registered";
        }
    }
    // A destructor does the cleaning because a failed ASSERT returns from the test early.
    struct Cleanup {
        std::wstring key;
        ~Cleanup() {
            for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY})
                RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), view, 0);
        }
    } cleanup{key};

    // The 64-bit view is filled first and alone, so a search that looked there would find a
    // complete runtime and fail the test. The null user root leaves the machine's hive as the only
    // source.
    registerRuntime(HKEY_LOCAL_MACHINE, "machine", standIn, KEY_WOW64_64KEY);
    auto in64 = findWebViewRuntime(RegistryRoots{HKEY_LOCAL_MACHINE, nullptr});
    ASSERT_FALSE(in64) << "found " << in64->registered;
    EXPECT_EQ(in64.error().text(), "no WebView2 runtime is installed");

    // The 64-bit registration is still in place; adding the 32-bit one is the only difference, so
    // it must be what is found.
    registerRuntime(HKEY_LOCAL_MACHINE, "machine", standIn, KEY_WOW64_32KEY);
    auto in32 = findWebViewRuntime(RegistryRoots{HKEY_LOCAL_MACHINE, nullptr});
    ASSERT_TRUE(in32) << in32.error().text();
    found_ = in32->module;
    EXPECT_EQ(in32->registered, "stable channel, machine");
}

TEST(RuntimeVersion, ParsesFourNumbersOnly) {
    EXPECT_EQ(parseRuntimeVersion("138.0.3351.48"), (std::array<int, 4>{138, 0, 3351, 48}));
    // Beyond a wrong count of numbers, these cover an empty part, a sign and a trailing space,
    // which a lenient number parser could let through.
    for (const char* bad : {"", "138.0.3351", "138.0.3351.48.1", "138.0.x.48", "Application", "138..3351.48",
                            "-1.0.3351.48", "138.0.3351.48 "}) {
        EXPECT_FALSE(parseRuntimeVersion(bad)) << bad;
    }
}

// The environment is asked of the client DLL as the installed runtime is
// started, with an options object the runtime can read.
struct EnvironmentHandler : wv2::EnvironmentCompletedHandler {
    // Starts at 1 for the test's own reference. The handler lives on the stack, so release() only
    // counts and never deletes.
    std::atomic<ULONG> refs{1};
    std::atomic<bool> done{false};
    // Starts as a failure, so a handler that was never called can't look like success.
    HRESULT error = E_FAIL;
    wv2::Environment* environment = nullptr;

    static EnvironmentHandler* self(wv2::EnvironmentCompletedHandler* p) { return static_cast<EnvironmentHandler*>(p); }
    static HRESULT STDMETHODCALLTYPE qi(wv2::EnvironmentCompletedHandler* p, REFIID riid, void** out) {
        if (!IsEqualIID(riid, wv2::kIidUnknown) && !IsEqualIID(riid, wv2::kIidEnvironmentCompleted)) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        // A successful query hands out a new reference, which the caller gives back through
        // release().
        ++self(p)->refs;
        *out = p;
        return S_OK;
    }
    static ULONG STDMETHODCALLTYPE addRef(wv2::EnvironmentCompletedHandler* p) { return ++self(p)->refs; }
    static ULONG STDMETHODCALLTYPE release(wv2::EnvironmentCompletedHandler* p) { return --self(p)->refs; }
    static HRESULT STDMETHODCALLTYPE invoke(wv2::EnvironmentCompletedHandler* p, HRESULT err, wv2::Environment* e) {
        self(p)->error = err;
        // The argument is only lent for the length of the call, so keeping it needs a reference of
        // its own; the test releases it at the end.
        if (e) e->v->AddRef(e);
        self(p)->environment = e;
        // Set last, because the waiting loop may go on to read error and environment as soon as it
        // sees this.
        self(p)->done = true;
        return S_OK;
    }
    // The order is the binary interface: the three IUnknown functions first, then Invoke.
    static constexpr wv2::EnvironmentCompletedHandlerVtbl kVtbl{&qi, &addRef, &release, &invoke};
    EnvironmentHandler() : wv2::EnvironmentCompletedHandler{&kVtbl} {}
};

TEST_F(RuntimeFolders, StartsTheEnvironmentThroughTheClientDll) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    registerRuntime(roots_.user, "user", userStandIn);
    const auto records = folder_ / "records";
    std::filesystem::create_directories(records);
    // Tells the DLL where to write its records, and is set before the search loads it.
    SetEnvironmentVariableW(L"QUILLFEN_STANDIN_DIR", records.wstring().c_str());
    auto runtime = findWebViewRuntime(roots_);
    ASSERT_TRUE(runtime) << runtime.error().text();
    // Stays loaded: the started runtime has threads of its own.

    EnvironmentHandler handler;
    ASSERT_EQ(createEnvironment(*runtime, L"C:\\users\\data", &handler), S_OK);
    // The result may arrive through window messages in this single-threaded apartment, so they are
    // dispatched until done is set. If GetMessageW returns 0 or -1 the loop ends as well, and
    // error is then still E_FAIL.
    MSG m;
    while (!handler.done && GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    EXPECT_EQ(handler.error, S_OK);
    ASSERT_NE(handler.environment, nullptr);
    void* asked = nullptr;
    EXPECT_EQ(handler.environment->v->QueryInterface(handler.environment, wv2::kIidEnvironment, &asked), S_OK);
    // Two references are given back: the one from QueryInterface here, and the one invoke() took
    // on the next line.
    if (asked) handler.environment->v->Release(handler.environment);
    handler.environment->v->Release(handler.environment);
    EXPECT_EQ(handler.refs, 1u) << "the runtime keeps no reference to a completion handler it has called";

    std::ifstream calls(records / "calls.txt");
    std::stringstream text;
    text << calls.rdbuf();
    EXPECT_NE(text.str().find(R"({"call":"CreateWebViewEnvironmentWithOptionsInternal","checkRunningInstance":1,)"
                              R"("runtimeType":0,"userDataFolder":"C:\\users\\data","additionalBrowserArguments":"",)"
                              R"("language":"","targetCompatibleBrowserVersion":"","allowSingleSignOn":0)"),
              std::string::npos)
        << text.str();
    // The variable belongs to the whole process, so it is removed before other tests run.
    SetEnvironmentVariableW(L"QUILLFEN_STANDIN_DIR", nullptr);
    CoUninitialize();
}

}  // namespace
