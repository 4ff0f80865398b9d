#pragma once
// Reading and restoring environment variables in tests that change them.
#include <optional>
#include <string>

namespace quillfen::testing {

// The variable's value, or none when it is not set.
std::optional<std::string> getEnv(const char* name);
// Sets the variable to `value`, or removes it for none.
void restoreEnv(const char* name, const std::optional<std::string>& value);

}  // namespace quillfen::testing
