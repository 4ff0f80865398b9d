// Launch at login through the current user's Run key. Built for Windows only.
#include "platform/windows/autostart_windows.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "daemon/os/windows/text.hpp"

namespace quillfen::platform::windows {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"QuillfenDesktop";
// The longest path the system hands out, in UTF-16 code units.
constexpr DWORD kMaxPath = 32768;

// The system's own text for an error code.
Error systemError(DWORD code) { return Error(os::windows::errorText(code)); }

// An open registry key, closed when it goes out of scope: on every path.
class OpenKey {
public:
    OpenKey() = default;
    ~OpenKey() {
        if (key_) RegCloseKey(key_);
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// The running program's full path; the buffer grows for long paths.
Result<std::wstring> executablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD size = static_cast<DWORD>(buffer.size());
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
        if (n == 0) return std::unexpected(systemError(GetLastError()));
        // A result that fills the buffer was cut short.
        if (n < size && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            buffer.resize(n);
            return buffer;
        }
        if (size >= kMaxPath) return std::unexpected(systemError(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(size * 2 > kMaxPath ? kMaxPath : size * 2);
    }
}

}  // namespace

Status setSessionAutoStart(bool on) {
    OpenKey key;
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.out());
    if (rc != ERROR_SUCCESS) return std::unexpected(systemError(static_cast<DWORD>(rc)));

    if (on) {
        auto path = executablePath();
        if (!path) return std::unexpected(path.error());
        const std::wstring data = L"\"" + *path + L"\"";
        const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));  // with the final NUL
        rc = RegSetValueExW(key.get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
        if (rc != ERROR_SUCCESS) return std::unexpected(systemError(static_cast<DWORD>(rc)));
        return {};
    }

    rc = RegDeleteValueW(key.get(), kValueName);
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return {};
    return std::unexpected(systemError(static_cast<DWORD>(rc)));
}

}  // namespace quillfen::platform::windows
