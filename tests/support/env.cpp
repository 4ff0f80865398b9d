/*
 * Reads variables through the daemon's own os::getEnv and writes them with the platform's call, so
 * that a value saved by the one can be put back by the other.
 */
#include "tests/support/env.hpp"

#include <cstdlib>

#include "daemon/os/environment.hpp"
#if defined(_WIN32)
#include <windows.h>

#include "daemon/os/windows/text.hpp"
#endif

namespace quillfen::testing {

std::optional<std::string> getEnv(const char* name) { return os::getEnv(name); }

void restoreEnv(const char* name, const std::optional<std::string>& value) {
#if defined(_WIN32)
    // The process environment the program reads through GetEnvironmentVariableW.
    std::wstring wname = os::windows::widen(name);
    // A null value makes Windows remove the variable.
    SetEnvironmentVariableW(wname.c_str(), value ? os::windows::widen(*value).c_str() : nullptr);
#else
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
#endif
}

}  // namespace quillfen::testing
