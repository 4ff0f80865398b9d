// A stand-in for Microsoft's WebView2Loader.dll, which cannot be part of this
// build, on a machine where no WebView2 runtime can run (Wine). It exports
// the two functions the window shell looks up, and plays one of two
// situations, chosen when it is compiled:
//   QF_LOADER_NO_RUNTIME      the loader finds no runtime (what Microsoft's
//                             loader reports under Wine: ERROR_FILE_NOT_FOUND
//                             and no version string);
//   QF_LOADER_RUNTIME_FAILS   a runtime is found, but creating the
//                             environment fails, reported through the
//                             completion handler as the loader may do.
// Each call is written down, one name a line, in loader-calls.txt beside the
// DLL, so that a test sees the program really went through the loader.
#include <windows.h>
#include <objbase.h>

#include <cstring>
#include <cwchar>

#include "platform/windows/webview2_abi.hpp"

using namespace quillfen::platform::windows;

namespace {

void record(const char* call) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&record), &self)) {
        return;
    }
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    wchar_t* slash = std::wcsrchr(path, L'\\');
    if (!slash || (slash - path) + 18 >= MAX_PATH) return;
    std::wcscpy(slash + 1, L"loader-calls.txt");
    HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(f, call, static_cast<DWORD>(std::strlen(call)), &written, nullptr);
    WriteFile(f, "\n", 1, &written, nullptr);
    CloseHandle(f);
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT WINAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR,
                                                                                              LPWSTR* versionInfo) {
    record("GetAvailableCoreWebView2BrowserVersionString");
    if (!versionInfo) return E_POINTER;
#if defined(QF_LOADER_RUNTIME_FAILS)
    const wchar_t version[] = L"120.0.2210.91";
    *versionInfo = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof version));
    if (!*versionInfo) return E_OUTOFMEMORY;
    std::wmemcpy(*versionInfo, version, sizeof version / sizeof(wchar_t));
    return S_OK;
#else
    *versionInfo = nullptr;
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
#endif
}

extern "C" __declspec(dllexport) HRESULT WINAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR, void*, wv2::EnvironmentCompletedHandler* handler) {
    record("CreateCoreWebView2EnvironmentWithOptions");
    if (!handler) return E_POINTER;
#if defined(QF_LOADER_RUNTIME_FAILS)
    handler->v->Invoke(handler, HRESULT_FROM_WIN32(ERROR_PRODUCT_UNINSTALLED), nullptr);
    return S_OK;
#else
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
#endif
}
