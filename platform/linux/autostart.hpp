#pragma once
// Launch at login on a Linux desktop: an XDG autostart entry,
// <config home>/autostart/quillfen-desktop.desktop, whose Exec line starts
// this program's own executable. <config home> is $XDG_CONFIG_HOME when that
// is an absolute path, else ~/.config.
#include <string>
#include <string_view>

#include "daemon/util/error.hpp"

namespace quillfen::platform::xdg {

// Where the entry lives.
std::string autostartEntryPath();

// One argument of an Exec line: in double quotes with '"', '`', '$' and '\'
// escaped by a backslash, '%' doubled, then written with the string escapes
// of the desktop-entry format ("\\", "\n", "\t", "\r"). Fails on text that is
// not UTF-8 or holds a NUL.
Result<std::string> execArgument(std::string_view arg);

// The whole entry for the executable at `exePath`.
Result<std::string> autostartEntry(std::string_view exePath);

// On: writes the entry (atomically) for `exePath`. Off: removes it; a missing
// entry is a success.
Status setAutoStartEntry(bool on, std::string_view exePath);

// The running program's executable (/proc/self/exe).
Result<std::string> executablePath();

// setAutoStartEntry with this program's executable.
Status setSessionAutoStart(bool on);

}  // namespace quillfen::platform::xdg
