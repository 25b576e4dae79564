// The bring-up options of ping end to end: the device or source address a
// request leaves by (-I), its time to live (-t) and the deadline of a run
// (-w), each run in a network namespace of its own against the TUN peer.
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"

namespace {

constexpr int RUN_MS = 15000;                  // a -c 1 run that got no reply ends after 10 s
constexpr const char *OTHER_NAME = "peer1";    // a second device, on a network of its own
constexpr std::uint32_t OTHER_LOCAL = 0xc6336401; // 198.51.100.1, this namespace's address on it

std::string shown(const std::vector<std::string> &args)
{
    std::string line = "ping";
    for (const auto &a : args)
        line += " '" + a + "'";
    return line;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// With two devices up, the request to 192.0.2.2 (routed by peer0) leaves
// by the device -I names, with that device's address as its source, and by
// no other; an address given to -I becomes the source of a request that
// still follows the route. The peer on the device the request takes
// answers it, and the run ends with that reply.
TEST(PingBringup, InterfaceOrSourceAddress)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        bool other;          // the request leaves by the second device
        std::uint32_t src;   // its source address
    } cases[] = {
        {{}, false, NET_LOCAL},
        {{"-I", TUN_NAME}, false, NET_LOCAL},
        {{"-I", OTHER_NAME}, true, OTHER_LOCAL},
        {{"-I", "198.51.100.1"}, false, OTHER_LOCAL},
        {{"-q", "-f", "-I", OTHER_NAME}, true, OTHER_LOCAL},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{PING_BIN, "-c", "1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("192.0.2.2");
        SCOPED_TRACE(shown(std::vector<std::string>(argv.begin() + 1, argv.end())));
        std::string why;
        ASSERT_TRUE(innetns(
            [&] {
                std::string tunwhy;
                int first = opentun(&tunwhy);
                ASSERT_GE(first, 0) << tunwhy;
                int second = opentun(&tunwhy, OTHER_NAME, OTHER_LOCAL);
                ASSERT_GE(second, 0) << tunwhy;
                Peer chosen(c.other ? second : first);
                Peer idle(c.other ? first : second);
                Child ping = spawn(argv);
                Ended e = serve(chosen, ping, answer, RUN_MS);
                Child none;
                serve(idle, none, {}, 0); // only takes what the device holds
                close(first);
                close(second);

                EXPECT_FALSE(e.timedout);
                EXPECT_EQ(e.status, 0);
                EXPECT_EQ(e.err, "");
                EXPECT_TRUE(contains(e.out, "1 packets transmitted, 1 packets received, 0% packet loss\n")) << e.out;
                EXPECT_EQ(chosen.trouble, "");
                auto q = chosen.requests();
                ASSERT_EQ(q.size(), 1u);
                EXPECT_EQ(dotted(ipsrc(q[0].ip)), dotted(c.src));
                EXPECT_EQ(dotted(ipdst(q[0].ip)), dotted(NET_PEER));
                EXPECT_EQ(idle.requests().size(), 0u) << "a request left by the other device";
            },
            &why))
            << why;
    }
}

// The requests carry the time to live -t gives, in every mode; without -t
// the system's default (64 in a new namespace) stays.
TEST(PingBringup, TimeToLiveOnTheWire)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        int ttl;
    } cases[] = {
        {{"-c", "2", "-i", "1"}, 64},
        {{"-c", "2", "-i", "1", "-t", "1"}, 1},
        {{"-c", "2", "-i", "1", "-t", "255", "-t", "9"}, 9},
        {{"-c", "2", "-t", "255", "-R"}, 255},
        {{"-c", "2", "-t", "200", "-f", "-q"}, 200},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("192.0.2.2");
        SCOPED_TRACE(shown(args));
        Outcome r = pingpeer(args, answer, RUN_MS);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_FALSE(r.end.timedout);
        EXPECT_EQ(r.end.status, 0);
        EXPECT_EQ(r.end.err, "");
        auto q = r.peer.requests();
        ASSERT_EQ(q.size(), 2u);
        for (const auto &p : q)
            EXPECT_EQ(ipttl(p.ip), c.ttl);
    }
}

} // namespace
