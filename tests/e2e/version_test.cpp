// -V of the three programs: the version of the build on standard output,
// status 0, and nothing else done (the server opens no socket, the client
// connects nowhere).
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "netlab.h"

TEST(Version, EachProgramNamesTheBuildsVersion)
{
    struct Case {
        const char *bin, *name;
    };
    const Case cases[] = {{PING_BIN, "ping"}, {SERVER_BIN, "server"}, {CLIENT_BIN, "client"}};
    auto all = [&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Child child = spawn({c.bin, "-V"});
            const Ended e = reap(child, 10000);
            EXPECT_FALSE(e.timedout);
            EXPECT_EQ(e.status, 0);
            EXPECT_EQ(e.out, std::string(c.name) + " (netkit) " NETKIT_VERSION "\n");
            EXPECT_EQ(e.err, "");
        }
    };
    // As root in a namespace of its own: a program that went on would reach
    // nothing but a private loopback.
    std::string why;
    if (geteuid() != 0)
        all();
    else
        ASSERT_TRUE(innetns(all, &why)) << why;
}
