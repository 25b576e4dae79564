// ping installed the two ways a user without privilege can run it, a
// setuid-root file and a file with cap_net_raw+ep, gives up what the file
// gave it once the socket is open: while it runs, /proc shows the invoking
// user in every uid field and no capability left. Root keeps its uid.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "netlab.h"
#include "peer.h"

namespace {

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

// Gives the file cap_net_raw in its permitted set, effective on exec.
bool setcapraw(const std::string &path, std::string &why)
{
    vfs_cap_data cap{};
    cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    cap.data[0].permitted = 1u << CAP_NET_RAW;
    if (setxattr(path.c_str(), "security.capability", &cap, XATTR_CAPS_SZ_2, 0) == 0)
        return true;
    why = std::string("setting the capability: ") + std::strerror(errno);
    return false;
}

// The value of a "Name:\t..." line of a /proc/PID/status text, tabs as blanks.
std::string field(const std::string &status, const std::string &name)
{
    std::size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos)
        return "(no " + name + ")";
    at += name.size() + 2;
    std::size_t end = status.find('\n', at);
    std::string v = status.substr(at, end - at);
    for (auto &c : v)
        if (c == '\t')
            c = ' ';
    return v.substr(v.find_first_not_of(' '));
}

struct Case {
    const char *name;
    bool setuid;     // the copy is setuid root
    bool cap;        // the copy carries cap_net_raw+ep
    uid_t uid;       // who runs it
    gid_t gid;
};

TEST(Privs, EachWayOfStartingEndsWithOnlyTheInvokersPrivilege)
{
    REQUIRE_ROOT();
    // The emulator is the file the kernel executes, so the copy's setuid
    // bit and capability never take effect, and /proc shows the emulator.
    SKIP_EMULATED(PING_BIN, "a setuid or cap_net_raw+ep file gives nothing to a program that qemu-user runs");
    const Case cases[] = {
        {"setuid root, run by nobody", true, false, NOBODY, NOGROUP},
        {"cap_net_raw+ep, run by nobody", false, true, NOBODY, NOGROUP},
        {"plain file, run by root", false, false, 0, 0},
    };
    // A process that has changed ids cannot be traced, and the leak check
    // of a sanitized build traces it at exit.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Copy copy(PING_BIN);
        ASSERT_TRUE(copy.why.empty()) << copy.why;
        std::string why;
        if (k.setuid) {
            ASSERT_EQ(chmod(copy.path.c_str(), 04755), 0) << std::strerror(errno);
        }
        if (k.cap) {
            ASSERT_TRUE(setcapraw(copy.path, why)) << why;
        }

        Ended end;
        std::string status;
        bool served = false;
        bool made = innetns(
            [&] {
                int tun = opentun(&why);
                if (tun < 0)
                    return;
                Peer peer(tun);
                Child c = spawnas({copy.path, "-n", "-c", "2", "192.0.2.2"}, k.uid, k.gid);
                // By the second request the first reply has been handled.
                end = serve(peer, c,
                            [&](Peer &p, const Packet &in) {
                                if (isrequest(in) && p.requests().size() == 2) {
                                    int fd = open(("/proc/" + std::to_string(p.child) + "/status").c_str(),
                                                  O_RDONLY | O_CLOEXEC);
                                    if (fd >= 0) {
                                        // (Not "\n" + ...: GCC 12 warns about that at -O3.)
                                        status = std::string(1, '\n').append(readall(fd));
                                        close(fd);
                                    }
                                }
                                answer(p, in);
                            },
                            15000);
                close(tun);
                served = true;
            },
            &why);
        ASSERT_TRUE(made && served) << why;
        EXPECT_EQ(end.status, 0) << end.err;
        EXPECT_NE(end.out.find("2 packets transmitted, 2 packets received, 0% packet loss"), std::string::npos)
            << end.out << end.err;
        const std::string u = std::to_string(k.uid);
        const std::string g = std::to_string(k.gid);
        EXPECT_EQ(field(status, "Uid"), u + " " + u + " " + u + " " + u) << status;
        EXPECT_EQ(field(status, "Gid"), g + " " + g + " " + g + " " + g);
        EXPECT_EQ(field(status, "CapEff"), "0000000000000000");
        EXPECT_EQ(field(status, "CapPrm"), "0000000000000000");
        EXPECT_EQ(field(status, "CapInh"), "0000000000000000");
        EXPECT_EQ(field(status, "NoNewPrivs"), "1");
    }
}

} // namespace
