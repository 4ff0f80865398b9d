#pragma once
// Facts about this host and process, as the platform reports them. Each call
// asks the system afresh; nothing fails: what cannot be read comes back
// empty or zero.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

struct sockaddr;

namespace quillfen::os {

// Logical processors this process may run on (its affinity mask), at least 1.
int64_t usableProcessorCount();
// The host name ("" on failure).
std::string hostName();
// The account running the process: the user name on Linux, "DOMAIN\user" on
// Windows; "" when it cannot be looked up.
std::string userName();
int64_t processId();

// Total memory in units of 1,048,576 bytes and seconds since boot, where the
// platform's inventory measures them (Linux); both 0 on Windows.
struct MemoryAndUptime {
    int64_t totalMemoryMB = 0;
    int64_t uptimeSec = 0;
};
MemoryAndUptime memoryAndUptime();

// One address of a network interface as the platform lists it.
struct InterfaceEntry {
    const ::sockaddr* address = nullptr;  // may be null or of any family
    bool hasNetmask = false;
};
// Calls `use` once with every interface address of the host (unicast, up or
// down), in the platform's order. False, without calling `use`, when the
// list cannot be read.
bool listInterfaceAddresses(const std::function<void(std::span<const InterfaceEntry>)>& use);

}  // namespace quillfen::os
