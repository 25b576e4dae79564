// ping installed the two ways a user without privilege can run it, a
// setuid-root file and a file with cap_net_raw+ep, gives up what the file
// gave it once the socket is open: while it runs, /proc shows the invoking
// user in every uid field and no capability left. Root keeps its uid.
// Before that it already reads what comes from outside (a name server's
// answer) with only the invoker's rights, and no process of the invoking
// user can take its raw socket.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "netlab.h"
#include "peer.h"
#include "peer6.h"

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

// Makes the copy what the case starts: setuid root, or cap_net_raw+ep.
void privilege(const Case &k, const Copy &copy)
{
    ASSERT_TRUE(copy.why.empty()) << copy.why;
    if (k.setuid) {
        ASSERT_EQ(chmod(copy.path.c_str(), 04755), 0) << std::strerror(errno);
    }
    std::string why;
    if (k.cap) {
        ASSERT_TRUE(setcapraw(copy.path, why)) << why;
    }
}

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
        for (const bool six : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (six ? ", IPv6" : ", IPv4"));
            Copy copy(PING_BIN);
            ASSERT_NO_FATAL_FAILURE(privilege(k, copy));
            std::string why;

            Ended end;
            std::string status;
            bool served = false;
            bool made = innetns(
                [&] {
                    int tun = six ? opentun6(&why) : opentun(&why);
                    if (tun < 0)
                        return;
                    Peer peer(tun);
                    Child c = spawnas({copy.path, "-n", "-c", "2", six ? "2001:db8::2" : "192.0.2.2"}, k.uid, k.gid);
                    int requests = 0;
                    // By the second request the first reply has been handled.
                    end = serve(peer, c,
                                [&](Peer &p, const Packet &in) {
                                    const bool req = six ? isrequest6(in) : isrequest(in);
                                    if (req && ++requests == 2) {
                                        int fd = open(("/proc/" + std::to_string(p.child) + "/status").c_str(),
                                                      O_RDONLY | O_CLOEXEC);
                                        if (fd >= 0) {
                                            // (Not "\n" + ...: GCC 12 warns about that at -O3.)
                                            status = std::string(1, '\n').append(readall(fd));
                                            close(fd);
                                        }
                                    }
                                    if (six)
                                        answer6(p, in);
                                    else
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
}

// The status text of a running process, from a blank line on (so every
// field, the first included, follows a newline), or empty.
std::string statusof(pid_t pid)
{
    int fd = open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text = std::string(1, '\n').append(readall(fd));
    close(fd);
    return text;
}

// While the name of the target is looked up, by a name server that never
// answers, the setuid and the capability copy hold exactly the same: the
// invoking user's ids, real, effective and saved, no effective capability
// and CAP_NET_RAW alone permitted (what the raw socket is opened with
// later). The resolver's files, its socket and whatever would come back
// are the user's, and no fault there can reach uid 0.
TEST(Privs, TheLookupOfTheTargetRunsWithTheInvokersRights)
{
    REQUIRE_ROOT();
    SKIP_EMULATED(PING_BIN, "a setuid or cap_net_raw+ep file gives nothing to a program that qemu-user runs");
    const Case cases[] = {
        {"setuid root, run by nobody", true, false, NOBODY, NOGROUP},
        {"cap_net_raw+ep, run by nobody", false, true, NOBODY, NOGROUP},
    };
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Copy copy(PING_BIN);
        ASSERT_NO_FATAL_FAILURE(privilege(k, copy));
        std::string why;
        Ended end;
        std::string status;
        std::vector<std::string> asked;
        bool made = innetns(
            [&] {
                int dns = deadnameserver(&why, "timeout:1 attempts:1");
                ASSERT_GE(dns, 0) << why;
                Child c = spawnas({copy.path, "-c", "1", "board.test"}, k.uid, k.gid);
                // The query is out: the lookup is under way.
                for (long long until = nowms() + allowance(5000); asked.empty() && nowms() < until; sleepms(5))
                    asked = queries(dns);
                status = statusof(c.pid);
                end = reap(c, 15000);
                close(dns);
            },
            &why);
        ASSERT_TRUE(made) << why;
        ASSERT_FALSE(asked.empty()) << "no query reached the name server";
        EXPECT_EQ(asked[0].substr(0, 10), "board.test");
        EXPECT_FALSE(end.timedout);
        EXPECT_EQ(end.status, 1);
        EXPECT_EQ(end.err, "ping: unknown host board.test\n");
        const std::string u = std::to_string(k.uid);
        const std::string g = std::to_string(k.gid);
        EXPECT_EQ(field(status, "Uid"), u + " " + u + " " + u + " " + u) << status;
        EXPECT_EQ(field(status, "Gid"), g + " " + g + " " + g + " " + g);
        EXPECT_EQ(field(status, "CapEff"), "0000000000000000");
        EXPECT_EQ(field(status, "CapPrm"), "0000000000002000");
        EXPECT_EQ(field(status, "CapInh"), "0000000000000000");
        EXPECT_EQ(field(status, "CapAmb"), "0000000000000000");
    }
}

// A launcher of user 65534 that already holds CAP_NET_RAW starts the
// capability copy, which so gains nothing at exec; then the launcher gives
// up its own capabilities and, as a process of the same user, tries for
// as long as the run lasts to take any descriptor of the prober with
// pidfd_getfd (the kernel asks what it asks of a tracer). Every attempt is
// refused. Exit status of the launcher: 0 when the run went well and
// nothing was taken, 2 when a descriptor was taken, 3 when the run failed,
// 4 and up when the launcher could not be set up.
TEST(Privs, NoProcessOfTheInvokingUserTakesTheRawSocket)
{
    REQUIRE_ROOT();
    SKIP_EMULATED(PING_BIN, "a cap_net_raw+ep file gives nothing to a program that qemu-user runs");
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    Copy copy(PING_BIN);
    ASSERT_TRUE(copy.why.empty()) << copy.why;
    std::string why;
    ASSERT_TRUE(setcapraw(copy.path, why)) << why;
    const char *argv[] = {copy.path.c_str(), "-q", "-c", "2", "127.0.0.1", nullptr};
    int launcher = -1;
    ASSERT_TRUE(innetns(
        [&] {
            const pid_t pid = fork();
            if (pid == 0) {
                __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
                __user_cap_data_struct raw[_LINUX_CAPABILITY_U32S_3] = {};
                raw[0].effective = raw[0].permitted = raw[0].inheritable = 1u << CAP_NET_RAW;
                if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0 || setgroups(0, nullptr) < 0 ||
                    setresgid(NOGROUP, NOGROUP, NOGROUP) < 0 || setresuid(NOBODY, NOBODY, NOBODY) < 0)
                    _exit(4);
                if (syscall(SYS_capset, &hdr, raw) < 0)
                    _exit(5);
                const pid_t ping = fork();
                if (ping == 0) {
                    const int null = open("/dev/null", O_RDWR);
                    dup2(null, 0);
                    dup2(null, 1);
                    dup2(null, 2);
                    execv(argv[0], const_cast<char **>(argv));
                    _exit(127);
                }
                __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
                if (ping < 0 || syscall(SYS_capset, &hdr, none) < 0)
                    _exit(6);
                const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, ping, 0));
                if (pidfd < 0)
                    _exit(7);
                bool taken = false;
                int st = 0;
                for (long long until = nowms() + allowance(10000); nowms() < until; sleepms(2)) {
                    for (int fd = 0; fd < 16; ++fd) {
                        const int got = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
                        if (got >= 0) {
                            taken = true;
                            close(got);
                        }
                    }
                    if (waitpid(ping, &st, WNOHANG) == ping)
                        break;
                }
                if (waitpid(ping, &st, WNOHANG) == 0) {
                    kill(ping, SIGKILL);
                    waitpid(ping, &st, 0);
                }
                _exit(taken ? 2 : WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 3);
            }
            int st = 0;
            if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st))
                launcher = WEXITSTATUS(st);
        },
        &why))
        << why;
    EXPECT_EQ(launcher, 0) << "2: a descriptor was taken; 3: the run failed; 4 and up: no launcher";
}

// -d asks for SO_DEBUG, which takes CAP_NET_ADMIN: a setuid copy run by
// a user sets it with that user's rights, so not at all, while root gets
// it. Seen on the prober's socket itself, taken (as root may) once the
// privilege is given up.
TEST(Privs, DebugOptionIsSetWithTheInvokersRights)
{
    REQUIRE_ROOT();
    SKIP_EMULATED(PING_BIN, "a setuid file gives nothing to a program that qemu-user runs");
    struct Debug {
        const char *name;
        bool setuid;
        uid_t uid;
        gid_t gid;
        int debug; // SO_DEBUG as the socket has it
    } cases[] = {
        {"setuid root, run by nobody", true, NOBODY, NOGROUP, 0},
        {"plain file, run by root", false, 0, 0, 1},
    };
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    for (const Debug &k : cases) {
        SCOPED_TRACE(k.name);
        Copy copy(PING_BIN);
        ASSERT_TRUE(copy.why.empty()) << copy.why;
        if (k.setuid) {
            ASSERT_EQ(chmod(copy.path.c_str(), 04755), 0) << std::strerror(errno);
        }
        int type = -1;
        int debug = -1;
        Ended end;
        std::string why;
        ASSERT_TRUE(innetns(
            [&] {
                Child c = spawnas({copy.path, "-d", "-q", "-c", "2", "127.0.0.1"}, k.uid, k.gid);
                for (long long until = nowms() + allowance(5000); nowms() < until; sleepms(5)) {
                    const std::string status = statusof(c.pid);
                    // The program itself (not the child before its exec), after the drop.
                    if (field(status, "Name") != "ping" || field(status, "CapPrm") != "0000000000000000")
                        continue;
                    // Its raw socket: the one of its descriptors (some may have
                    // come from whatever started the tests) of that type.
                    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
                    for (int fd = 3; pidfd >= 0 && type != SOCK_RAW && fd < 64; ++fd) {
                        const int sock = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
                        socklen_t len = sizeof type;
                        if (sock >= 0 && getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_RAW) {
                            len = sizeof debug;
                            getsockopt(sock, SOL_SOCKET, SO_DEBUG, &debug, &len);
                        }
                        if (sock >= 0)
                            close(sock);
                    }
                    if (pidfd >= 0)
                        close(pidfd);
                    break;
                }
                end = reap(c, 15000);
            },
            &why))
            << why;
        EXPECT_EQ(end.status, 0) << end.err;
        EXPECT_EQ(type, SOCK_RAW);
        EXPECT_EQ(debug, k.debug);
    }
}

} // namespace
