#pragma once
// UTF-8 <-> UTF-16 for the Win32 calls (the program's texts are UTF-8; the
// wide Win32 functions take UTF-16), and the system's text for an error code.
#include <windows.h>

#include <string>
#include <string_view>

namespace quillfen::platform::windows {

// Invalid input becomes U+FFFD; nothing is dropped silently.
inline std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

inline std::string narrow(std::wstring_view w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// The system's own words for a Win32 error or an HRESULT, without the line
// break it ends with; the number in hex when the system has no text for it.
inline std::string systemErrorText(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n && text) out = narrow(std::wstring_view(text, n));
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    if (out.empty()) {
        char hex[16];
        wsprintfA(hex, "0x%08lX", static_cast<unsigned long>(code));
        out = std::string("error ") + hex;
    }
    return out;
}

}  // namespace quillfen::platform::windows
