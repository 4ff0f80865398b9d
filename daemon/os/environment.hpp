#pragma once
// The process's environment variables, as UTF-8 text on every platform (on
// Windows read through the wide-character interface, so values holding
// letters outside the ANSI code page arrive intact).
#include <optional>
#include <string>

namespace quillfen::os {

// The variable's value; none when it is not set.
std::optional<std::string> getEnv(const char* name);

}  // namespace quillfen::os
