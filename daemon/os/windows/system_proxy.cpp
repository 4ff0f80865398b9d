/*
 * Asks WinHTTP for the user's Internet settings and turns a manual proxy into UTF-8 strings. The
 * result sits in a function-local static, so concurrent first callers still cause one read.
 */
#include "daemon/os/system_proxy.hpp"

#include <windows.h>
#include <winhttp.h>

#include "daemon/os/windows/text.hpp"

namespace quillfen::os {
namespace {

std::optional<SystemProxyConfig> readSystemProxy() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return std::nullopt;
    std::optional<SystemProxyConfig> out;
    if (ie.lpszProxy != nullptr && *ie.lpszProxy != L'\0') {
        out = SystemProxyConfig{windows::narrow(ie.lpszProxy),
                                ie.lpszProxyBypass ? windows::narrow(ie.lpszProxyBypass) : std::string()};
    }
    // WinHTTP hands over ownership of these strings, the unused script URL included.
    for (LPWSTR s : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass})
        if (s) GlobalFree(s);
    return out;
}

}  // namespace

std::optional<SystemProxyConfig> systemProxyConfig() {
    static const std::optional<SystemProxyConfig> config = readSystemProxy();
    return config;
}

}  // namespace quillfen::os
