/*
 * Checks interface address filtering, container detection and the collected system information,
 * partly on fixed input and partly on the machine running the tests. Address tests turn text into
 * socket addresses and compare the strings that come out of the filter. Container tests feed
 * cgroup text to the parser directly, or write files into a private directory and point the
 * detector at them. The last test reads the same facts from the operating system itself and
 * compares them with the collected record and its JSON form.
 */
#include "daemon/sysinfo.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <list>

using namespace quillfen::daemon;
namespace fs = std::filesystem;

namespace {

// Socket addresses built from text, kept alive for the entries that point at
// them.
class AddressList {
public:
    AddressList& add(const char* ip, bool netmask = true) {
        sockaddr_storage& ss = storage_.emplace_back();
        ss = {};
        if (inet_pton(AF_INET, ip, &reinterpret_cast<sockaddr_in&>(ss).sin_addr) == 1) {
            ss.ss_family = AF_INET;
        } else {
            // The call within the check also does the parsing, so removing the line would leave
            // the address unset.
            EXPECT_EQ(inet_pton(AF_INET6, ip, &reinterpret_cast<sockaddr_in6&>(ss).sin6_addr), 1) << ip;
            ss.ss_family = AF_INET6;
        }
        entries_.push_back({reinterpret_cast<const sockaddr*>(&ss), netmask});
        return *this;
    }
    // Has a mask but no address, so only the missing address can be the reason for skipping it.
    AddressList& addNull() {
        entries_.push_back({nullptr, true});
        return *this;
    }
    // Has both an address and a mask, so only its family, neither IPv4 nor IPv6, can exclude it.
    AddressList& addUnix() {
        sockaddr_storage& ss = storage_.emplace_back();
        ss = {};
        ss.ss_family = AF_UNIX;
        entries_.push_back({reinterpret_cast<const sockaddr*>(&ss), true});
        return *this;
    }
    std::vector<std::string> filtered() const { return filterInterfaceAddresses(entries_); }

private:
    // A list never moves its elements when it grows, and entries_ holds pointers to them. A vector
    // would leave those pointers dangling once it reallocated.
    std::list<sockaddr_storage> storage_;
    std::vector<InterfaceAddress> entries_;
};

using Strings = std::vector<std::string>;

TEST(InterfaceAddresses, LoopbackAndLinkLocalOnlyGiveNothing) {
    AddressList l;
    l.add("127.0.0.1").add("::1").add("fe80::1").add("febf::9").add("169.254.3.4").add("127.9.9.9").add(
        "::ffff:127.0.0.2").add("::ffff:169.254.0.1");
    EXPECT_EQ(l.filtered(), Strings{});
}

TEST(InterfaceAddresses, KeepsOrderAndDuplicatesSkipsEntriesWithoutMask) {
    AddressList l;
    l.add("127.0.0.1")
        .add("192.168.1.20")
        .add("2001:db8::1")
        .add("10.0.0.1", /*netmask=*/false)
        .addNull()
        .addUnix()
        .add("::ffff:10.1.2.3")
        .add("192.168.1.20")
        .add("fec0::1")
        .add("169.253.0.1")
        .add("126.0.0.1");
    EXPECT_EQ(l.filtered(), (Strings{"192.168.1.20", "2001:db8::1", "10.1.2.3", "192.168.1.20", "fec0::1",
                                     "169.253.0.1", "126.0.0.1"}));
}

TEST(InterfaceAddresses, IPv6TextIsRfc5952) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},      // first of two equal runs
        {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},       // the longer run wins
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},   // a single zero group stays
        {"::", "::"},
        {"0:0:0:0:0:0:0:2", "::2"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"::1.2.3.4", "::102:304"},                          // only the mapped form is dotted
        {"fd00::2", "fd00::2"},
        {"abcd:ef01:2345:6789:abcd:ef01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
    };
    for (const auto& c : cases) {
        AddressList l;
        l.add(c.in);
        EXPECT_EQ(l.filtered(), Strings{c.want}) << c.in;
    }
}

TEST(InterfaceAddresses, ThisHostListsNoLoopbackOrLinkLocal) {
    // The addresses of the host are not known in advance, so only what must be absent is checked.
    // An empty list passes.
    for (const auto& ip : getNonLoopbackIPs()) {
        EXPECT_FALSE(ip.starts_with("127.")) << ip;
        EXPECT_FALSE(ip.starts_with("169.254.")) << ip;
        EXPECT_NE(ip, "::1");
        // fe80::/10 fixes the first ten bits, which leaves two bits of the third digit free: 8, 9,
        // a or b.
        for (const char* p : {"fe8", "fe9", "fea", "feb"}) EXPECT_FALSE(ip.starts_with(p)) << ip;
    }
}

TEST(ContainerId, FromCgroupText) {
    const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // An id is cut to its first 12 characters. After "cri-containerd-" the rest need not be
    // hexadecimal, so "zyxwvutsrqponm" gives "zyxwvutsrqpo", but a bare last segment must be, so
    // "0123456789abcdeg" gives nothing. Lines without an id are passed over: in the text with
    // three lines the id comes from the third.
    const struct {
        std::string text;
        std::string want;
    } cases[] = {
        {"12:memory:/docker/" + hex64 + "\n", "0123456789ab"},
        {"0::/system.slice/docker-" + hex64 + ".scope", "0123456789ab"},
        {"0::/kubepods/besteffort/pod1/cri-containerd-" + std::string("zyxwvutsrqponm") + ".scope", "zyxwvutsrqpo"},
        {"1:cpu:/abcdefABCDEF", "abcdefABCDEF"},           // exactly 12 hexadecimal characters
        {"1:cpu:/abcdefABCDE", ""},                        // 11 are not an id
        {"1:cpu:/docker-abcdefabcde.scope", ""},           // 11 left after the prefix
        {"1:cpu:/" + hex64 + "\r\n", "0123456789ab"},      // trailing carriage return trimmed
        {"1:cpu:/\xC2\xA0" + hex64 + "\xE3\x80\x80", "0123456789ab"},  // Unicode white space
        {"1:cpu:/0123456789abcdeg", ""},                   // not all hexadecimal
        {"9:name=systemd:/\n0::/\n4:memory:/process_api/428ae275475c0867180305a27e8d5e1c\n", "428ae275475c"},
        {hex64, "0123456789ab"},                           // a line without "/"
        {"", ""},
        {"\n\n/\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(extractContainerIDFromCgroup(c.text), c.want) << c.text;
}

// Gives each test its own directory, named after the process and the test, so parallel runs do not
// meet. No file exists until a test writes it.
class ContainerFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("sysinfo_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers from an earlier process with the same id would otherwise look like signs of a
        // container.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        paths_.DockerEnv = (dir_ / ".dockerenv").string();
        paths_.InitCgroup = (dir_ / "init_cgroup").string();
        paths_.SelfCgroup = (dir_ / "self_cgroup").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the detector reads it. A second write replaces the first, and an empty text still creates
    // the file.
    void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    fs::path dir_;
    ContainerPaths paths_;
};

TEST_F(ContainerFiles, NothingThereMeansNoContainer) {
    EXPECT_EQ(detectContainer(paths_), ContainerInfo{});
    EXPECT_EQ(readContainerID(paths_), "");
}

TEST_F(ContainerFiles, DockerEnvTakesIdFromOwnCgroup) {
    write(paths_.DockerEnv, "");
    // The mere existence of the file is enough for a container; without a cgroup file the id stays
    // empty.
    EXPECT_EQ(detectContainer(paths_), (ContainerInfo{true, ""}));
    write(paths_.SelfCgroup, "0::/docker/abcdef0123456789\n");
    // A different id in the other file shows which of the two was used.
    write(paths_.InitCgroup, "0::/docker/ffffffffffffffff\n");
    EXPECT_EQ(detectContainer(paths_), (ContainerInfo{true, "abcdef012345"}));
}

TEST_F(ContainerFiles, InitCgroupMarkers) {
    // The marker decides whether this is a container, the last path segment whether there is an
    // id. "box" is no id, so it stays empty; the "/Docker/" row has a usable id but no marker, so
    // nothing is reported.
    const struct {
        const char* text;
        ContainerInfo want;
    } cases[] = {
        {"0::/kubepods/burstable/pod9/0123456789abcdef\n", {true, "0123456789ab"}},
        {"0::/lxc/box\n", {true, ""}},
        {"0::/system.slice/containerd.service\n", {true, ""}},
        {"0::/Docker/0123456789abcdef\n", {false, ""}},  // markers are case-sensitive
        {"0::/init.scope\n", {false, ""}},
    };
    write(paths_.SelfCgroup, "0::/docker/eeeeeeeeeeeeeeee\n");  // not read without .dockerenv
    for (const auto& c : cases) {
        write(paths_.InitCgroup, c.text);
        EXPECT_EQ(detectContainer(paths_), c.want) << c.text;
    }
}

TEST(CollectSystemInfo, DescribesThisHostAndProcess) {
    SystemInfo info = CollectSystemInfo();

    // Zeroed and passed one byte short, so the name is terminated even if it is truncated.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(info.Hostname, host);
    EXPECT_EQ(machineHostname(), host);
    EXPECT_EQ(info.OS, std::string(kBuildOS));
    EXPECT_EQ(info.Arch, std::string(kBuildArch));
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(info.OS, "linux");
    EXPECT_EQ(info.Arch, "amd64");
#endif
    // The expected count is the CPUs this process may run on, which can be fewer than the machine
    // has.
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(info.CPUCount, CPU_COUNT(&set));
    EXPECT_EQ(info.PID, getpid());
    EXPECT_TRUE(info.ToolchainVersion.starts_with("gcc") || info.ToolchainVersion.starts_with("clang"))
        << info.ToolchainVersion;

    // The struct keyword is required because the function of the same name hides the type.
    struct sysinfo si {};
    ASSERT_EQ(sysinfo(&si), 0);
    // totalram counts units of mem_unit bytes and is widened before the multiplication so that the
    // product fits. For example, 2097152 units of 4096 bytes give 8192.
    EXPECT_EQ(info.TotalMemoryMB, static_cast<int64_t>(uint64_t(si.totalram) * si.mem_unit / (1024 * 1024)));
    EXPECT_GT(info.UptimeSec, 0);
    // si is read after the record was collected, so its uptime is an upper bound. In the opposite
    // order a second passing in between could break the check.
    EXPECT_LE(info.UptimeSec, si.uptime);

    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(info.Username, pw->pw_name);

    EXPECT_EQ(info.IPAddresses, getNonLoopbackIPs());
    ContainerInfo c = detectContainer();
    EXPECT_EQ(info.InContainer, c.InContainer);
    EXPECT_EQ(info.ContainerID, c.ID);

    // On the wire: null for no addresses, no "container_id" without an id.
    auto o = toJson(info);
    EXPECT_EQ(o.at("ip_addresses").is_null(), info.IPAddresses.empty());
    EXPECT_EQ(o.contains("container_id"), !info.ContainerID.empty());
}

}  // namespace
