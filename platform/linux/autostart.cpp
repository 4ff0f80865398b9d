/*
 * Turns launch at login on or off by writing or deleting one desktop entry file.
 * setSessionAutoStart finds the running executable and passes it to setAutoStartEntry, which gets
 * the text from autostartEntry, with the path quoted by execArgument, and replaces the file. A
 * failing step returns its error at once, and no state is kept between calls.
 */
#include "platform/linux/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "daemon/util/files.hpp"
#include "daemon/util/unicode.hpp"

namespace quillfen::platform::xdg {

namespace {

constexpr const char* kEntryName = "quillfen-desktop.desktop";

std::string configHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // XDG base directories ignore relative values.
    if (xdg && xdg[0] == '/') return xdg;
    return files::join({files::homeDir(), ".config"});
}

std::string sysError(const std::string& op, const std::string& path, int err) {
    return op + " " + path + ": " + std::strerror(err);
}

}  // namespace

std::string autostartEntryPath() { return files::join({configHome(), "autostart", kEntryName}); }

Result<std::string> execArgument(std::string_view arg) {
    if (!unicode::isValidUtf8(arg)) return fail("the program's path is not valid UTF-8");
    if (arg.find('\0') != std::string_view::npos) return fail("the program's path holds a NUL character");
    // Quoting of the Exec key's argument...
    std::string quoted = "\"";
    // With the path /opt/a$b this pass gives "/opt/a\$b" including the quotes, and the next one
    // doubles the backslash: "/opt/a\\$b".
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';  // a literal percent sign, not a field code
        quoted += c;
    }
    quoted += '"';
    // ...then the string escapes of every value in the file.
    std::string out;
    // Must come second, because a reader undoes the string escapes before the quoting. One
    // backslash in the path thus ends up as four in the file.
    for (char c : quoted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

Result<std::string> autostartEntry(std::string_view exePath) {
    auto exec = execArgument(exePath);
    if (!exec) return fail(exec.error());
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillfen Desktop\n"
           "Comment=Forward webhooks from Quillfen straight to your localhost.\n"
           "Exec=" + *exec + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Status setAutoStartEntry(bool on, std::string_view exePath) {
    const std::string path = autostartEntryPath();
    if (!on) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
        return {};
    }
    // Built before the disk is touched, so a path that cannot be quoted leaves an existing entry
    // as it was.
    auto entry = autostartEntry(exePath);
    if (!entry) return fail(entry.error());
    if (auto s = files::makeDirs(files::dirName(path)); !s) return s;
    return files::writeAtomic(path, *entry);
}

Result<std::string> executablePath() {
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return fail(sysError("readlink", "/proc/self/exe", errno));
        // readlink cuts a long path without an error and adds no NUL, so a completely filled
        // buffer may hold only part of it. The size then doubles from 4096 and the read is
        // repeated, up to 1048576 bytes after eight doublings.
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        if (buf.size() >= (1u << 20)) return fail(std::string("readlink /proc/self/exe: path too long"));
        buf.resize(buf.size() * 2);
    }
}

Status setSessionAutoStart(bool on) {
    // Removal does not use the path, so it works even when the executable cannot be determined.
    if (!on) return setAutoStartEntry(false, {});
    auto exe = executablePath();
    if (!exe) return fail(exe.error());
    return setAutoStartEntry(true, *exe);
}

}  // namespace quillfen::platform::xdg
