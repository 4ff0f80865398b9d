#pragma once
// Finding and starting the installed WebView2 runtime without Microsoft's
// WebView2Loader.dll: what that loader does, done by the program itself, so
// that no Microsoft file is needed at build or install time.
//
// The installed ("evergreen") runtime registers itself per release channel
// under SOFTWARE\Microsoft\EdgeUpdate\ClientState\{channel GUID}, in the
// registry's 32-bit view, per machine (HKEY_LOCAL_MACHINE) or per user
// (HKEY_CURRENT_USER). The key's EBWebView string is the runtime's folder,
// whose last component is its version; the runtime's client DLL is
// <folder>\EBWebView\<arch>\EmbeddedBrowserWebView.dll, and its export
// CreateWebViewEnvironmentWithOptionsInternal creates the environment.
//
// The search: the channels from stable to canary, in each the machine's
// registration before the user's; the first one whose version is new enough,
// whose client DLL is there, loads and has the export, is taken. No
// environment variable or policy key changes the search (the runtime itself
// still reads the ones it honours).
#include <windows.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/util/error.hpp"
#include "platform/windows/webview2_abi.hpp"

namespace quillfen::platform::windows {

// The oldest runtime build (the version's third number) whose interfaces
// are the ones the window shell declares: the oldest SDK release its
// declarations were checked against.
inline constexpr int kMinimumRuntimeBuild = 1150;

// Where the registrations are read: the two hives (tests point them at keys
// of their own).
struct RegistryRoots {
    HKEY machine = HKEY_LOCAL_MACHINE;
    HKEY user = HKEY_CURRENT_USER;
};

// The release channels' ClientState key names, most stable first.
struct RuntimeChannel {
    std::string_view name;
    const wchar_t* guid;
};
inline constexpr std::array<RuntimeChannel, 4> kRuntimeChannels{{
    {"stable", L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {"beta", L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"},
    {"dev", L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}"},
    {"canary", L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}"},
}};
inline constexpr wchar_t kClientStateKey[] = L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\";
// The client DLL below the runtime's folder, for this program's architecture.
extern const wchar_t* const kClientDllPath;
inline constexpr const char* kCreateEnvironmentInternal = "CreateWebViewEnvironmentWithOptionsInternal";

// The four numbers of a runtime version ("138.0.3351.48"); none for anything else.
std::optional<std::array<int, 4>> parseRuntimeVersion(std::string_view text);

// A runtime found and its client DLL loaded. The DLL stays loaded for the
// life of the process: WebView2 objects may live as long.
struct WebViewRuntime {
    std::string version;     // "138.0.3351.48"
    std::string registered;  // where it was found: "stable channel, machine"
    std::wstring clientDll;  // the DLL's full path
    HMODULE module = nullptr;
    wv2::CreateEnvironmentInternalFn create = nullptr;
};

// Searches the registrations below `roots`. Fails with "no WebView2 runtime
// is installed" when no channel has one, else with the reason the first
// registration found was not usable (too old, no client DLL, not a client DLL).
Result<WebViewRuntime> findWebViewRuntime(const RegistryRoots& roots = {});

// Starts creating the environment through the runtime's own export, as the
// installed runtime is started (an environment options object with nothing
// set); `handler` receives the environment or the error.
HRESULT createEnvironment(const WebViewRuntime& runtime, PCWSTR userDataFolder,
                          wv2::EnvironmentCompletedHandler* handler);

}  // namespace quillfen::platform::windows
