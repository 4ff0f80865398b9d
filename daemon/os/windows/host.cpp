/*
 * Answers questions about the machine and the process by asking the system anew at each call.
 * Nothing here reports an Error: a name that cannot be read comes back empty, the processor count
 * falls back to the system's total, and a failed address listing returns false.
 */
#include "daemon/os/host.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

#include "daemon/os/windows/text.hpp"

namespace quillfen::os {

using windows::narrow;

int64_t usableProcessorCount() {
    DWORD_PTR processMask = 0, systemMask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask != 0) {
        int64_t n = 0;
        // Each round clears the lowest set bit, so the count is the number of set bits: 1011,
        // 1010, 1000, 0 gives 3.
        for (DWORD_PTR m = processMask; m; m &= m - 1) ++n;
        return n;
    }
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwNumberOfProcessors > 0 ? static_cast<int64_t>(si.dwNumberOfProcessors) : 1;
}

std::string hostName() {
    wchar_t buf[256];
    DWORD len = 256;
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &len)) return {};
    // On success the length excludes the terminating null.
    return narrow(std::wstring_view(buf, len));
}

// "DOMAIN\user" of the process token's account.
std::string userName() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    // This call is expected to fail; it is made for the needed size.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size ? size : 1);
    std::string out;
    if (GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        // The SID lies inside buf, which must stay alive until the lookup is done.
        PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
        wchar_t name[256], domain[256];
        DWORD nameLen = 256, domainLen = 256;
        SID_NAME_USE use;
        if (LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use))
            out = narrow(std::wstring_view(domain, domainLen)) + "\\" + narrow(std::wstring_view(name, nameLen));
    }
    CloseHandle(token);
    return out;
}

int64_t processId() { return static_cast<int64_t>(GetCurrentProcessId()); }

MemoryAndUptime memoryAndUptime() { return {}; }

bool listInterfaceAddresses(const std::function<void(std::span<const InterfaceEntry>)>& use) {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // A call that finds the buffer too small stores the needed size, and the next round uses it.
    // Adapters can appear in between, hence several tries.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return false;
    std::vector<InterfaceEntry> entries;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next)
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next)
            entries.push_back({u->Address.lpSockaddr, true});  // unicast entries carry a prefix length
    // The addresses point into buf, which is freed on return, so the callback must copy what it
    // wants to keep.
    use(entries);
    return true;
}

}  // namespace quillfen::os
