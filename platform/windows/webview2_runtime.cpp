/*
 * Finds an installed WebView2 runtime through the registry, loads its client DLL and starts
 * environment creation through that DLL's export. The search reads a folder from the registry,
 * takes the version from its last component, checks the build and the DLL, and stops at the first
 * runtime that passes; otherwise the first refusal becomes the error. The record it returns
 * carries the function pointer createEnvironment needs, so a successful search comes first. The
 * options object passed along is a COM object built by hand, with its own function table and
 * reference count.
 */
#include "platform/windows/webview2_runtime.hpp"

#include <objbase.h>

#include <atomic>
#include <charconv>
#include <vector>

#include "daemon/os/windows/text.hpp"

namespace quillfen::platform::windows {

using os::windows::narrow;

#if defined(__aarch64__) || defined(_M_ARM64)
// The architecture is fixed at compile time because the DLL is loaded into this process and must
// match it. The leading backslash fits folders whose trailing separators registeredFolder has
// removed.
const wchar_t* const kClientDllPath = L"\\EBWebView\\arm64\\EmbeddedBrowserWebView.dll";
#elif defined(__x86_64__) || defined(_M_X64)
const wchar_t* const kClientDllPath = L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
#else
const wchar_t* const kClientDllPath = L"\\EBWebView\\x86\\EmbeddedBrowserWebView.dll";
#endif

namespace {

// The EBWebView string of one channel's key below `root`; empty when the
// key, the value or its text is missing.
std::wstring registeredFolder(HKEY root, const wchar_t* guid) {
    const std::wstring key = std::wstring(kClientStateKey) + guid;
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &h) != ERROR_SUCCESS) return {};
    std::wstring value;
    DWORD type = 0;
    DWORD bytes = 0;
    // The first query has no buffer and yields just the type and the size in bytes; less than one
    // wide character counts as no value.
    if (RegQueryValueExW(h, L"EBWebView", nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && bytes >= sizeof(wchar_t)) {
        // Registry text may lack its terminator, so the buffer has one zeroed element more than
        // the value needs: 10 bytes give 6 elements, and the last stays zero for assign to stop
        // at.
        std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(h, L"EBWebView", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &bytes) ==
            ERROR_SUCCESS) {
            value.assign(buf.data());
        }
    }
    RegCloseKey(h);
    while (!value.empty() && (value.back() == L'\\' || value.back() == L'/')) value.pop_back();
    return value;
}

// D:\rt\138.0.3351.48 gives 138.0.3351.48. A trailing separator would give empty text;
// registeredFolder strips those first.
std::string lastComponent(const std::wstring& folder) {
    const auto slash = folder.find_last_of(L"\\/");
    return narrow(slash == std::wstring::npos ? folder : folder.substr(slash + 1));
}

// Why a registered runtime cannot be used, or none; on success `out` holds it.
std::optional<std::string> tryRuntime(const std::wstring& folder, WebViewRuntime& out) {
    const std::string version = lastComponent(folder);
    const auto numbers = parseRuntimeVersion(version);
    if (!numbers) return "WebView2 runtime folder " + narrow(folder) + " names no version";
    // Index 2 is the build: 138.0.3351.48 compares 3351 with 1150 and passes, while 100.0.1149.9
    // is refused before its DLL is loaded.
    if ((*numbers)[2] < kMinimumRuntimeBuild) {
        return "WebView2 runtime " + version + " is older than the oldest this program works with (build " +
               std::to_string(kMinimumRuntimeBuild) + ")";
    }
    const std::wstring dll = folder + kClientDllPath;
    const DWORD attributes = GetFileAttributesW(dll.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return "WebView2 runtime " + version + ": " + narrow(dll) + " is missing";
    }
    HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) return "WebView2 runtime " + version + ": " + os::windows::errorText(GetLastError());
    auto create = reinterpret_cast<wv2::CreateEnvironmentInternalFn>(
        reinterpret_cast<void*>(GetProcAddress(module, kCreateEnvironmentInternal)));
    // The module is released here because `out` has not taken it over. `out` is filled in after
    // the last check, so a refused candidate leaves it untouched.
    if (!create) {
        FreeLibrary(module);
        return "WebView2 runtime " + version + ": " + narrow(dll) + " does not export " + kCreateEnvironmentInternal;
    }
    out.version = version;
    out.clientDll = dll;
    out.module = module;
    out.create = create;
    return std::nullopt;
}

// The environment options handed to the runtime: nothing set, no single
// sign-on. One reference per holder; freed with the last.
struct Options : wv2::EnvironmentOptions {
    std::atomic<ULONG> refs{1};

    Options() : wv2::EnvironmentOptions{&kVtbl} {}

    static Options* self(wv2::EnvironmentOptions* p) { return static_cast<Options*>(p); }
    static HRESULT STDMETHODCALLTYPE queryInterface(wv2::EnvironmentOptions* p, REFIID riid, void** out) {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, wv2::kIidUnknown) || IsEqualIID(riid, wv2::kIidEnvironmentOptions)) {
            addRef(p);
            *out = p;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    static ULONG STDMETHODCALLTYPE addRef(wv2::EnvironmentOptions* p) { return ++self(p)->refs; }
    static ULONG STDMETHODCALLTYPE release(wv2::EnvironmentOptions* p) {
        const ULONG n = --self(p)->refs;
        if (n == 0) delete self(p);
        return n;
    }
    // The caller frees the text with CoTaskMemFree, so even an empty one needs an allocation of
    // its own, here a lone terminator.
    static HRESULT STDMETHODCALLTYPE emptyText(wv2::EnvironmentOptions*, LPWSTR* value) {
        if (!value) return E_POINTER;
        *value = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(wchar_t)));
        if (!*value) return E_OUTOFMEMORY;
        **value = L'\0';
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE ignoreText(wv2::EnvironmentOptions*, LPCWSTR) { return S_OK; }
    static HRESULT STDMETHODCALLTYPE noSignOn(wv2::EnvironmentOptions*, BOOL* value) {
        if (!value) return E_POINTER;
        *value = FALSE;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE ignoreFlag(wv2::EnvironmentOptions*, BOOL) { return S_OK; }

    // Position decides which function the runtime calls, so the order must match the interface:
    // the three IUnknown functions, three text getter and setter pairs, then the pair for the
    // sign-on flag.
    static constexpr wv2::EnvironmentOptionsVtbl kVtbl{&queryInterface, &addRef,    &release,
                                                       &emptyText,      &ignoreText, &emptyText,
                                                       &ignoreText,     &emptyText,  &ignoreText,
                                                       &noSignOn,       &ignoreFlag};
};

}  // namespace

std::optional<std::array<int, 4>> parseRuntimeVersion(std::string_view text) {
    std::array<int, 4> numbers{};
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        // from_chars would accept a minus sign for an int, so a digit is demanded first; a number
        // too large for int fails through ec.
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), numbers[i]);
        if (ec != std::errc()) return std::nullopt;
        text.remove_prefix(static_cast<size_t>(end - text.data()));
    }
    // Leftover text is refused: 138.0.3351.48 passes, 138.0.3351.48.1 does not, and 138.0.3351 has
    // already failed for want of its third dot.
    if (!text.empty()) return std::nullopt;
    return numbers;
}

Result<WebViewRuntime> findWebViewRuntime(const RegistryRoots& roots) {
    const std::pair<const char*, HKEY> hives[] = {{"machine", roots.machine}, {"user", roots.user}};
    std::optional<std::string> firstReason;
    for (const RuntimeChannel& channel : kRuntimeChannels) {
        for (const auto& [hive, root] : hives) {
            if (!root) continue;
            const std::wstring folder = registeredFolder(root, channel.guid);
            if (folder.empty()) continue;
            WebViewRuntime runtime;
            if (auto why = tryRuntime(folder, runtime)) {
                // Later refusals do not replace the first: with a stable runtime that is too old
                // and a beta without its DLL, the error speaks of the stable one.
                if (!firstReason) firstReason = std::move(why);
                continue;
            }
            runtime.registered = std::string(channel.name) + " channel, " + hive;
            return runtime;
        }
    }
    return fail(firstReason.value_or("no WebView2 runtime is installed"));
}

HRESULT createEnvironment(const WebViewRuntime& runtime, PCWSTR userDataFolder,
                          wv2::EnvironmentCompletedHandler* handler) {
    if (!runtime.create || !handler) return E_POINTER;
    // The new object starts with one reference, held here. Releasing it after the call, whether or
    // not that succeeded, leaves the object alive just as long as the runtime holds references of
    // its own.
    auto* options = new Options();
    const HRESULT hr = runtime.create(TRUE, 0, userDataFolder, reinterpret_cast<IUnknown*>(options), handler);
    Options::release(options);
    return hr;
}

}  // namespace quillfen::platform::windows
