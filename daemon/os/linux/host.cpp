/*
 * Answers each question with a direct libc or kernel query and keeps nothing between calls.
 * Failures turn into fallback values: one processor, an empty string, zeros, or false for the
 * interface list.
 */
#include "daemon/os/host.hpp"

#include <ifaddrs.h>
#include <pwd.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quillfen::os {

int64_t usableProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    // Reached when the affinity mask cannot be read, as when the kernel's mask is larger than
    // cpu_set_t.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? n : 1;
}

std::string hostName() {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return {};
    // A truncated name may arrive without its terminator.
    buf[sizeof buf - 1] = '\0';
    return buf;
}

std::string userName() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        passwd pw{};
        passwd* result = nullptr;
        int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
        // The size hint may be too small, so the buffer doubles (1024, 2048, ...) until it reaches
        // 1 MiB.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr || result->pw_name == nullptr) return {};
        return result->pw_name;
    }
}

int64_t processId() { return static_cast<int64_t>(getpid()); }

MemoryAndUptime memoryAndUptime() {
    MemoryAndUptime out;
    struct sysinfo si {};
    if (sysinfo(&si) == 0) {
        // totalram counts units of mem_unit bytes: 2,097,152 units of 4096 give 8192.
        out.totalMemoryMB = static_cast<int64_t>(static_cast<uint64_t>(si.totalram) * si.mem_unit / (1024 * 1024));
        out.uptimeSec = static_cast<int64_t>(si.uptime);
    }
    return out;
}

bool listInterfaceAddresses(const std::function<void(std::span<const InterfaceEntry>)>& use) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    std::vector<InterfaceEntry> entries;
    for (ifaddrs* a = list; a; a = a->ifa_next) entries.push_back({a->ifa_addr, a->ifa_netmask != nullptr});
    // The entries point into `list`, so their addresses are valid only during this call.
    use(entries);
    freeifaddrs(list);
    return true;
}

}  // namespace quillfen::os
