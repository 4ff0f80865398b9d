#pragma once
// The user's proxy settings as the system keeps them, beside the environment
// variables.
#include <optional>
#include <string>

namespace quillfen::os {

// The manual proxy of the user's Internet settings, in their own notation:
// `proxy` is "host:port" for every scheme or "http=host:port;https=host:port";
// `bypass` lists hosts reached directly, separated by ";" ("<local>",
// "*.example.com"). Read once per process, at the first call. None when no
// manual proxy is set, and always on Linux. An automatic configuration script
// (PAC) is not evaluated.
struct SystemProxyConfig {
    std::string proxy;
    std::string bypass;
};
std::optional<SystemProxyConfig> systemProxyConfig();

}  // namespace quillfen::os
