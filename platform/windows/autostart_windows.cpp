// Launch at login through the current user's Run key. Built for Windows only;
// the tests compile it with the mingw-w64 cross compiler.
#include "platform/windows/autostart_windows.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace quillfen::platform::windows {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"QuillfenDesktop";
// The longest path the system hands out, in UTF-16 code units.
constexpr DWORD kMaxPath = 32768;

std::string toUtf8(const wchar_t* text, int length) {
    if (length <= 0) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

// The system's own text for an error code, without the trailing line break.
Error systemError(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer) {
        while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' ')) {
            --length;
        }
        text = toUtf8(buffer, static_cast<int>(length));
    }
    if (buffer) LocalFree(buffer);
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return Error(std::move(text));
}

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
