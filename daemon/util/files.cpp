#include "daemon/util/files.hpp"

#include <vector>

#include "daemon/os/paths.hpp"

// The system calls behind readAll, makeDirs, writeAtomic, remove and homeDir
// live in daemon/os/<platform>/files.cpp; this file holds the path helpers.
namespace quillfen::files {
namespace {

using os::isPathSeparator;
using os::kPathSeparator;

// Cleans the part of a path after its volume name: repeated separators fold
// into one, "." parts go, ".." removes the part before it.
std::string cleanRest(std::string_view p) {
    if (p.empty()) return ".";
    bool rooted = isPathSeparator(p[0]);
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = i;
        while (j < p.size() && !isPathSeparator(p[j])) ++j;
        std::string_view part = p.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back("..");
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = rooted ? std::string(1, kPathSeparator) : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += kPathSeparator;
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string clean(std::string_view p) {
    size_t vol = os::volumeNameLength(p);
    return std::string(p.substr(0, vol)) + cleanRest(p.substr(vol));
}

}  // namespace

std::string join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += kPathSeparator;
        out += p;
    }
    return clean(out);
}

std::string dirName(const std::string& path) {
    size_t vol = os::volumeNameLength(path);
    size_t i = path.size();
    while (i > vol && !isPathSeparator(path[i - 1])) --i;
    std::string dir = cleanRest(std::string_view(path).substr(vol, i - vol));
    if (dir == "." && vol > 2) return path.substr(0, vol);  // a UNC share
    return path.substr(0, vol) + dir;
}

}  // namespace quillfen::files
