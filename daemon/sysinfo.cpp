/*
 * Collects facts about the host and process into one record. CollectSystemInfo fills it field by
 * field from the os helpers, the address listing and the container checks. The address and cgroup
 * rules are kept in functions that work only on their arguments, apart from the thin wrappers that
 * list interfaces or read files. Failures there show up as empty results rather than errors. The
 * only value kept between calls is the processor count, fixed during static initialization.
 */
#include "daemon/sysinfo.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <vector>

#include <utf8proc.h>

#include "daemon/os/host.hpp"
#include "daemon/os/sockets.hpp"
#include "daemon/util/files.hpp"

#ifndef QUILLFEN_TOOLCHAIN
#if defined(__clang__)
// Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
// gcc.
#define QUILLFEN_TOOLCHAIN "clang" __clang_version__
#elif defined(__GNUC__)
#define QUILLFEN_TOOLCHAIN "gcc" __VERSION__
#else
#define QUILLFEN_TOOLCHAIN "unknown"
#endif
#endif

namespace quillfen::daemon {
namespace {

// Counted once, while the process starts.
const int64_t kProcessorsAtStart = os::usableProcessorCount();

// --- addresses ---------------------------------------------------------------------

std::string ipv4Text(const unsigned char* b) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

// RFC 5952: lower-case hex without leading zeros; the longest run (the first
// of equal ones) of at least two zero groups becomes "::".
std::string ipv6Text(const unsigned char* b) {
    std::array<unsigned, 8> g{};
    // Addresses are stored high byte first: bytes 0x20, 0x01 form the group 0x2001.
    for (int i = 0; i < 8; ++i) g[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        // The strict comparison keeps the first of equal runs. In 2001:db8:0:0:1:0:0:1 the runs at
        // groups 2 and 5 both have length 2, so the one at 2 wins and the text is
        // 2001:db8::1:0:0:1.
        if (j - i > bestLen && j - i >= 2) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        // With no run to shorten, bestStart is still -1 and this does not match.
        if (i == bestStart) {
            out += "::";
            // Skips all but one group of the run; the loop's own ++i skips the last.
            i += bestLen - 1;
            continue;
        }
        // After "::" the text already ends in a colon, so no further separator is added.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        out += buf;
    }
    return out;
}

// --- text ------------------------------------------------------------------------------

bool isUnicodeSpace(int32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Trims Unicode white space at both ends; bytes that are not valid UTF-8
// count as non-space.
std::string_view trimSpace(std::string_view s) {
    // first == s.size() stands for "no non-space seen yet"; no real index has that value. For " ab
    // " first becomes 1 and end 3, giving "ab".
    size_t first = s.size(), end = 0;
    for (size_t i = 0; i < s.size();) {
        utf8proc_int32_t cp = -1;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        // An invalid sequence advances by one byte; without this the scan would stand still, as n
        // is then zero or negative.
        size_t width = n > 0 ? static_cast<size_t>(n) : 1;
        if (n <= 0 || !isUnicodeSpace(cp)) {
            if (first == s.size()) first = i;
            end = i + width;
        }
        i += width;
    }
    return first == s.size() ? std::string_view() : s.substr(first, end - first);
}

// True for an empty text, so the caller tests the length as well.
bool allHex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

std::vector<std::string> filterInterfaceAddresses(std::span<const InterfaceAddress> entries) {
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::vector<std::string> out;
    for (const auto& e : entries) {
        // The null test must come first, since the family is read through this pointer next.
        if (!e.Address || !e.HasNetmask) continue;
        const unsigned char* v4 = nullptr;
        const unsigned char* v6 = nullptr;
        if (e.Address->sa_family == AF_INET) {
            v4 = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(e.Address)->sin_addr);
        } else if (e.Address->sa_family == AF_INET6) {
            v6 = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(e.Address)->sin6_addr);
            if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), v6)) {
                v4 = v6 + 12;
                v6 = nullptr;
            }
        } else {
            continue;
        }
        if (v4) {
            if (v4[0] == 127 || (v4[0] == 169 && v4[1] == 254)) continue;
            out.push_back(ipv4Text(v4));
            continue;
        }
        static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (std::equal(std::begin(kLoopback6), std::end(kLoopback6), v6)) continue;
        // The prefix is 10 bits long, so only the top two bits of the second byte count: fe80 to
        // febf match, fec0 does not.
        if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) continue;
        out.push_back(ipv6Text(v6));
    }
    return out;
}

std::vector<std::string> getNonLoopbackIPs() {
    std::vector<std::string> out;
    // The entries only borrow address pointers from the list, so they are turned into text inside
    // the callback. If it is not called, the result stays empty.
    os::listInterfaceAddresses([&](std::span<const os::InterfaceEntry> list) {
        std::vector<InterfaceAddress> entries;
        entries.reserve(list.size());
        for (const auto& e : list) entries.push_back({e.address, e.hasNetmask});
        out = filterInterfaceAddresses(entries);
    });
    return out;
}

std::string extractContainerIDFromCgroup(std::string_view text) {
    size_t pos = 0;
    // With <= a last line without a newline is still read, and empty text counts as one empty
    // line. After the last line pos is size + 1, which ends the loop.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;

        size_t slash = line.rfind('/');
        std::string_view part = trimSpace(slash == std::string_view::npos ? line : line.substr(slash + 1));
        // "12:pids:/docker/0123456789abcdef" leaves a part of 16 hex digits and returns
        // "0123456789ab".
        if (part.size() >= 12 && allHex(part)) return std::string(part.substr(0, 12));
        for (std::string_view prefix : {std::string_view("docker-"), std::string_view("cri-containerd-")}) {
            if (!part.starts_with(prefix)) continue;
            std::string_view id = part.substr(prefix.size());
            // Removed before the length test: otherwise the 12 bytes of "abcdef.scope" would pass
            // as an id. For "docker-0123456789abcdef.scope" 16 bytes remain and "0123456789ab" is
            // returned.
            if (id.ends_with(".scope")) id.remove_suffix(6);
            if (id.size() >= 12) return std::string(id.substr(0, 12));
        }
    }
    return {};
}

std::string readContainerID(const ContainerPaths& paths) {
    auto text = files::readAll(paths.SelfCgroup);
    return text ? extractContainerIDFromCgroup(*text) : std::string();
}

ContainerInfo detectContainer(const ContainerPaths& paths) {
    std::error_code ec;
    // The error_code overload reports failure without throwing. A file of any type counts, a
    // directory included.
    auto st = std::filesystem::status(paths.DockerEnv, ec);
    if (!ec && st.type() != std::filesystem::file_type::not_found) return {true, readContainerID(paths)};
    if (auto text = files::readAll(paths.InitCgroup)) {
        // A marker may stand anywhere in the text. It decides InContainer alone, so the id can
        // still be empty when no line has a recognised form.
        for (std::string_view marker : {"docker", "containerd", "lxc", "kubepods"})
            if (text->find(marker) != std::string::npos) return {true, extractContainerIDFromCgroup(*text)};
    }
    return {};
}

std::string machineHostname() { return os::hostName(); }

SystemInfo CollectSystemInfo() {
    SystemInfo info;
    info.OS = std::string(kBuildOS);
    info.Arch = std::string(kBuildArch);
    // Taken from the start-up constant, so a later change of the affinity mask does not show.
    info.CPUCount = kProcessorsAtStart;
    info.ToolchainVersion = QUILLFEN_TOOLCHAIN;
    info.PID = os::processId();
    info.Hostname = machineHostname();
    info.Username = os::userName();
    info.IPAddresses = getNonLoopbackIPs();
    auto totals = os::memoryAndUptime();
    info.TotalMemoryMB = totals.totalMemoryMB;
    info.UptimeSec = totals.uptimeSec;
    auto container = detectContainer();
    info.InContainer = container.InContainer;
    info.ContainerID = std::move(container.ID);
    return info;
}

}  // namespace quillfen::daemon
