// The test kit's own pieces that other tests lean on without showing them.
#include <csignal>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"

namespace {

// Looks the address up as a host-name query program does, in a child of
// this process, so that it reads the name service files of the calling
// thread's namespaces afresh: 0 when a name was found, 2 when none was.
// (A process of its own, and no program of the machine's, which a test
// image need not have.)
int lookup(const char *addr)
{
    in_addr a{};
    if (inet_pton(AF_INET, addr, &a) != 1)
        return -1;
    pid_t pid = fork();
    if (pid == 0)
        _exit(gethostbyaddr(&a, sizeof a, AF_INET) ? 0 : 2);
    if (pid < 0)
        return -1;
    int st = 0;
    for (const long long until = nowms() + allowance(10000); waitpid(pid, &st, WNOHANG) != pid; sleepms(5))
        if (nowms() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A reverse lookup that reaches the dead name server waits the resolver's
// whole time (one try of 1 s here) and its query is seen on the device; an
// address the namespace's hosts file names is answered from there at once,
// with no query.
TEST(DeadNameServer, WaitsAndSeesTheQuery)
{
    REQUIRE_ROOT();
    struct Case {
        const char *addr;
        int status;       // lookup: 0 found, 2 not found
        bool waits;       // took the resolver's try
        std::vector<std::string> asked;
    } cases[] = {
        {"192.0.2.2", 2, true, {"2.2.0.192.in-addr.arpa"}},
        {"192.0.2.7", 0, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        std::string why, setup;
        int status = -1;
        long long took = 0;
        std::vector<std::string> asked;
        ASSERT_TRUE(innetns(
            [&] {
                const int fd = deadnameserver(&setup, "timeout:1 attempts:1");
                if (fd < 0)
                    return;
                const long long t0 = nowms();
                status = lookup(c.addr);
                took = nowms() - t0;
                asked = queries(fd);
                close(fd);
            },
            &why, "192.0.2.7 seven.test\n"))
            << why;
        ASSERT_TRUE(setup.empty()) << setup;
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(took >= 900, c.waits) << took << " ms";
        EXPECT_WITHIN(took, latest(5000));
        EXPECT_EQ(asked, c.asked);
    }
}

// Whether a process is gone or ended (a zombie not reaped yet).
bool ended(pid_t pid)
{
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    const std::string stat = readall(fd);
    close(fd);
    const std::size_t paren = stat.rfind(") ");
    return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

// A program that never ends by itself: ping with no count.
std::vector<std::string> endless() { return {PING_BIN, "127.0.0.1"}; }

// A program started in a test's namespace outlives that namespace's thread,
// and the end of the test kills and reaps it.
TEST(TestKit, AProgramLeftRunningEndsWithItsTest)
{
    REQUIRE_ROOT();
    Child c;
    std::string why;
    ASSERT_TRUE(innetns([&] { c = spawn(endless()); }, &why)) << why;
    ASSERT_GT(c.pid, 0);
    sleepms(200);
    EXPECT_FALSE(ended(c.pid)) << "ended with the thread that started it";
    EXPECT_EQ(endchildren("this test"), 1);
    siginfo_t si{};
    EXPECT_LT(waitid(P_PID, static_cast<id_t>(c.pid), &si, WEXITED | WNOHANG), 0) << "not reaped";
    close(c.out);
    close(c.err);
}

// A program dies with the test program that started it, when that is
// killed before it could end it.
TEST(TestKit, AProgramDiesWithItsTestProgram)
{
    REQUIRE_ROOT();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t test = fork();
    if (test == 0) {
        close(p[0]);
        Child c;
        innetns([&] { c = spawn(endless()); });
        (void)!write(p[1], &c.pid, sizeof c.pid);
        for (;;)
            pause();
    }
    ASSERT_GT(test, 0);
    close(p[1]);
    pid_t program = -1;
    const bool told = read(p[0], &program, sizeof program) == static_cast<ssize_t>(sizeof program);
    close(p[0]);
    if (told)
        sleepms(200);
    kill(test, SIGKILL);
    waitpid(test, nullptr, 0);
    ASSERT_TRUE(told);
    ASSERT_GT(program, 0);
    bool gone = false;
    for (const long long until = nowms() + allowance(2000); !(gone = ended(program)) && nowms() < until;)
        sleepms(20);
    EXPECT_TRUE(gone) << "pid " << program << " outlived its test program by " << allowance(2000)
                      << " ms: 2000 ms on a native machine times the slowdown " << slowdownwhy();
    if (!gone)
        kill(program, SIGKILL);
}

} // namespace
