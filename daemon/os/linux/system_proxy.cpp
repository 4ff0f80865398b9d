#include "daemon/os/system_proxy.hpp"

namespace quillfen::os {

// Linux programs take their proxies from the environment alone.
std::optional<SystemProxyConfig> systemProxyConfig() { return std::nullopt; }

}  // namespace quillfen::os
