#pragma once
// Host inventory: what the client tells the service about its machine and
// process (the "system_info" member of "auth" and "ping_resp"; the record and
// its JSON form are in protocol.hpp). Gathered afresh for every message,
// nothing cached; safe to call from several threads at once. Nothing here
// fails: a value that cannot be read stays empty, zero or false.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/protocol.hpp"

struct sockaddr;

namespace quillfen::daemon {

// The inventory of this host and process:
// - Hostname: the host name as the platform reports it ("" on failure);
// - OS, Arch: the platform the binary was built for (kBuildOS, kBuildArch);
// - CPUCount: logical processors the process may run on, counted once at
//   process start (the affinity mask, not the machine's total);
// - TotalMemoryMB, UptimeSec: from sysinfo(2) on Linux (memory in units of
//   1,048,576 bytes); always 0 on Windows, which does not measure them;
// - ToolchainVersion: compiler name and version fixed at build time;
// - PID: this process's id;
// - IPAddresses: getNonLoopbackIPs();
// - InContainer, ContainerID: detectContainer();
// - Username: the account running the process (on Windows
//   "DOMAIN\user"); "" when it cannot be looked up.
SystemInfo CollectSystemInfo();

// The machine's host name, "" when it cannot be read. Also the value of the
// "X-Daemon-Hostname" header and the default client name.
std::string machineHostname();

// --- interface addresses ---------------------------------------------------

// One address entry as the platform lists it.
struct InterfaceAddress {
    const ::sockaddr* Address = nullptr;  // may be null or of any family
    bool HasNetmask = false;              // the entry carries a network mask
};

// The texts of the addresses worth announcing, in the given order, duplicates
// kept. Skipped: entries without an IPv4/IPv6 address or without a network
// mask, loopback (127.0.0.0/8, ::1) and link-local unicast (169.254.0.0/16,
// fe80::/10) addresses; an IPv4 address in IPv6-mapped form is judged and
// written as IPv4. IPv4 is written in dotted decimal, IPv6 in RFC 5952 text
// (lower-case hex, the longest run of two or more zero groups as "::").
std::vector<std::string> filterInterfaceAddresses(std::span<const InterfaceAddress> entries);

// The host's addresses (every interface, up or down) through
// filterInterfaceAddresses. Empty (sent as JSON null) when there are none or
// the platform cannot list them.
std::vector<std::string> getNonLoopbackIPs();

// --- containers ----------------------------------------------------------------

// The files the container checks read; tests point them elsewhere. The
// defaults are rooted paths without a drive (on Windows: at the root of the
// current drive, where they normally do not exist).
struct ContainerPaths {
    std::string DockerEnv = "/.dockerenv";
    std::string InitCgroup = "/proc/1/cgroup";
    std::string SelfCgroup = "/proc/self/cgroup";
};

struct ContainerInfo {
    bool InContainer = false;
    std::string ID;  // 12 characters when found, else ""

    bool operator==(const ContainerInfo&) const = default;
};

// 1. When DockerEnv exists (its status can be read): in a container, with the
//    id from readContainerID (possibly "").
// 2. Otherwise, when InitCgroup can be read and contains "docker",
//    "containerd", "lxc" or "kubepods" (case-sensitive): in a container, with
//    extractContainerIDFromCgroup of that same text.
// 3. Otherwise not in a container.
ContainerInfo detectContainer(const ContainerPaths& paths = {});

// extractContainerIDFromCgroup of the SelfCgroup file, "" when unreadable.
std::string readContainerID(const ContainerPaths& paths = {});

// The container id in the text of a control-group file, or "". Each line (split
// at "\n") in turn: take the part after its last "/" (the whole line without
// one), trimmed of white space at both ends;
// - 12 or more characters, all hexadecimal digits: its first 12;
// - else, for the prefixes "docker-" then "cri-containerd-": when the part
//   starts with it, drop it and a final ".scope"; 12 or more bytes left: the
//   first 12 (not checked to be hexadecimal).
std::string extractContainerIDFromCgroup(std::string_view cgroupText);

}  // namespace quillfen::daemon
