// The test kit's own pieces that other tests lean on without showing them.
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"

namespace {

// A reverse lookup that reaches the dead name server waits the resolver's
// whole time (one try of 1 s here) and its query is seen on the device; an
// address the namespace's hosts file names is answered from there at once,
// with no query.
TEST(DeadNameServer, WaitsAndSeesTheQuery)
{
    REQUIRE_ROOT();
    struct Case {
        const char *addr;
        int status;       // getent: 0 found, 2 not found
        bool waits;       // took the resolver's try
        std::vector<std::string> asked;
    } cases[] = {
        {"192.0.2.2", 2, true, {"2.2.0.192.in-addr.arpa"}},
        {"192.0.2.7", 0, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        std::string why, setup;
        Ended e;
        long long took = 0;
        std::vector<std::string> asked;
        ASSERT_TRUE(innetns(
            [&] {
                const int fd = deadnameserver(&setup, "timeout:1 attempts:1");
                if (fd < 0)
                    return;
                const long long t0 = nowms();
                Child kid = spawn({"getent", "hosts", c.addr});
                e = reap(kid, 10000);
                took = nowms() - t0;
                asked = queries(fd);
                close(fd);
            },
            &why, "192.0.2.7 seven.test\n"))
            << why;
        ASSERT_TRUE(setup.empty()) << setup;
        EXPECT_EQ(e.status, c.status) << e.err;
        EXPECT_EQ(took >= 900, c.waits) << took << " ms";
        EXPECT_LT(took, 5000);
        EXPECT_EQ(asked, c.asked);
    }
}

} // namespace
