// The test kit's own pieces that other tests lean on without showing them.
#include <csignal>
#include <string>
#include <vector>

#include <arpa/inet.h>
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
    for (const long long until = nowms() + 10000; waitpid(pid, &st, WNOHANG) != pid; sleepms(5))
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
        EXPECT_LT(took, 5000);
        EXPECT_EQ(asked, c.asked);
    }
}

} // namespace
