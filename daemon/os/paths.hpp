#pragma once
// How this platform spells a path: its separator and its volume names. Used
// by the path helpers in daemon/util/files.hpp.
#include <cstddef>
#include <string_view>

namespace quillfen::os {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
inline bool isPathSeparator(char c) { return c == '\\' || c == '/'; }
// The length of the volume name that starts `path`: "C:" (2), a UNC share
// "\\server\share" (up to the separator after the share), or 0.
inline size_t volumeNameLength(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
        return 2;
    if (path.size() >= 5 && isPathSeparator(path[0]) && isPathSeparator(path[1]) && !isPathSeparator(path[2]) &&
        path[2] != '.') {
        size_t n = 3;
        while (n < path.size() && !isPathSeparator(path[n])) ++n;  // server
        if (n + 1 >= path.size() || isPathSeparator(path[n + 1])) return 0;
        ++n;
        while (n < path.size() && !isPathSeparator(path[n])) ++n;  // share
        return n;
    }
    return 0;
}
#else
inline constexpr char kPathSeparator = '/';
inline bool isPathSeparator(char c) { return c == '/'; }
inline size_t volumeNameLength(std::string_view) { return 0; }
#endif

}  // namespace quillfen::os
