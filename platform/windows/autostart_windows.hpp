#pragma once
// Launch at login on Windows: the value "QuillfenDesktop" under the current
// user's Run key (HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run),
// a REG_SZ holding the executable's full path in double quotes.
#include "daemon/util/error.hpp"

namespace quillfen::platform::windows {

// On: writes the value, replacing earlier data. Off: deletes it; a value that
// is not there is a success. Errors carry the system's own text. The key is
// opened with the right to set values only (never created) and closed on
// every path.
Status setSessionAutoStart(bool on);

}  // namespace quillfen::platform::windows
