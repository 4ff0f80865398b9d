/*
 * Converts between UTF-8 and UTF-16, and builds the error texts and environment lookups on that.
 * Both conversions call the system twice, first for the length and then to fill a string of that
 * size. A conversion that fails gives an empty string, so callers cannot tell it from empty input.
 */
#include "daemon/os/windows/text.hpp"

#include <windows.h>

#include "daemon/os/environment.hpp"

namespace quillfen::os::windows {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The size is passed explicitly, so the input needs no terminator and none is counted.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string errorText(uint32_t code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer in buf, hence the cast, and LocalFree must
    // release it.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // Without an English text, language 0 lets the system choose one.
    if (n == 0 || buf == nullptr)
        n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n != 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
}

}  // namespace quillfen::os::windows

namespace quillfen::os {

std::optional<std::string> getEnv(const char* name) {
    std::wstring wname = windows::widen(name);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    // Here n includes the terminator, but the second call's result does not: "abc" gives 4, then
    // 3.
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return windows::narrow(value);
}

}  // namespace quillfen::os
