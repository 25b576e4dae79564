// The path's MTU with the kernel as the peer (-M probe): the prober's
// namespace, a router namespace and a host namespace joined by veth pairs,
// the router's link toward the host smaller than the prober's link; and a
// link with no router between. For each family.
#include <string>
#include <vector>

#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "link6.h"
#include "netlab.h"
#include "peer.h"
#include "peer6.h"
#include "rtnl.h"

namespace {

constexpr int RUN_MS = 20000;

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The lines of a run that show a reply to a request of size bytes (IP
// header hdr included): "size - hdr bytes from ...".
int replies(const std::string &out, int bytes)
{
    int n = 0;
    for (const auto &l : lines(out))
        n += l.rfind(std::to_string(bytes) + " bytes from ", 0) == 0;
    return n;
}

// The addresses of one family's namespaces: the prober on link 1, the
// router between link 1 and link 2, the host on link 2.
struct Plan {
    bool six;
    const char *prober, *router1, *router2, *host;
    int first, second; // the MTUs of the two links
};

// Builds the three namespaces (the router's and the host's left open on
// the descriptors given back) around the calling thread's, the prober's.
void build(const Plan &p, int &router, int &host, std::string &why)
{
    router = makens(&why);
    ASSERT_GE(router, 0) << why;
    host = makens(&why);
    ASSERT_GE(host, 0) << why;
    ASSERT_TRUE(addveth("up0", "down0", router, &why)) << why;
    ASSERT_TRUE(linkup("up0", p.first, &why)) << why;
    const int plen = p.six ? 64 : 24;
    auto addr = [&](const char *dev, const char *a) {
        return p.six ? addaddr6(dev, a, 64, &why) : addaddr4(dev, addr4(a), plen, &why);
    };
    auto viaby = [&](const char *dev, const char *gw) {
        return p.six ? addroute6(addr6("::"), 0, dev, addr6(gw), RTN_UNICAST, &why)
                     : addroute4(0, 0, dev, addr4(gw), &why);
    };
    ASSERT_TRUE(addr("up0", p.prober)) << why;
    ASSERT_TRUE(viaby("up0", p.router1)) << why;
    ASSERT_TRUE(inns(router, [&] {
        ASSERT_TRUE(linkup("down0", p.first, &why)) << why;
        ASSERT_TRUE(addr("down0", p.router1)) << why;
        ASSERT_TRUE(addveth("far0", "near0", host, &why)) << why;
        ASSERT_TRUE(linkup("far0", p.second, &why)) << why;
        ASSERT_TRUE(addr("far0", p.router2)) << why;
        ASSERT_TRUE(setsysctl(p.six ? "net/ipv6/conf/all/forwarding" : "net/ipv4/ip_forward", "1"));
        ASSERT_TRUE(setsysctl(p.six ? "net/ipv6/icmp/ratelimit" : "net/ipv4/icmp_ratelimit", "0"));
    }, &why)) << why;
    ASSERT_TRUE(inns(host, [&] {
        ASSERT_TRUE(linkup("near0", p.second, &why)) << why;
        ASSERT_TRUE(addr("near0", p.host)) << why;
        ASSERT_TRUE(viaby("near0", p.router2)) << why;
    }, &why)) << why;
}

} // namespace

// A router's Fragmentation Needed (Packet Too Big) names the smaller link's
// MTU: the next request has that size, its answer ends the search, and the
// run with it (no -c: the probe alone ends it).
TEST(PingPmtu, ProbeFindsTheSmallerLinkBehindARouter)
{
    REQUIRE_ROOT();
    const Plan plans[] = {
        {false, "192.0.2.1", "192.0.2.2", "198.51.100.1", "198.51.100.2", 1500, 1300},
        {true, "2001:db8:1::1", "2001:db8:1::2", "2001:db8:2::1", "2001:db8:2::2", 1500, 1400},
    };
    for (const Plan &p : plans) {
        SCOPED_TRACE(p.host);
        std::string why;
        ASSERT_TRUE(innetns([&] {
            int router = -1, host = -1;
            build(p, router, host, why);
            Child c = spawn({PING_BIN, "-n", "-M", "probe", p.host});
            Ended e = reap(c, RUN_MS);
            close(router);
            close(host);
            EXPECT_FALSE(e.timedout);
            EXPECT_EQ(e.status, 0) << e.out << e.err;
            EXPECT_EQ(e.err, "");
            const int hdr = p.six ? 40 : 20;
            EXPECT_EQ(replies(e.out, p.first - hdr), 0) << e.out;
            EXPECT_GE(replies(e.out, p.second - hdr), 1) << e.out;
            const std::string found = "path MTU to " + std::string(p.host) + ": " + std::to_string(p.second) + " bytes\n";
            const std::string summary = "\n--- " + std::string(p.host) + " ping statistics ---\n";
            EXPECT_TRUE(contains(e.out, found + summary)) << e.out;
            // The second request's answer ends it (on a loaded machine, one that
            // comes after the next interval brings a third request of that size).
            EXPECT_TRUE(contains(e.out, "2 packets transmitted, 1 packets received, 50% packet loss") ||
                        contains(e.out, "3 packets transmitted, 2 packets received, 33% packet loss"))
                << e.out;
        }, &why)) << why;
    }
}

// On a link with no router, the device's MTU bounds the search: a peer
// whose own side is larger answers the largest request at once.
TEST(PingPmtu, ProbeOnALinkIsBoundByTheDevice)
{
    REQUIRE_ROOT();
    struct Case {
        bool six;
        const char *me, *peer;
    } cases[] = {{false, "192.0.2.1", "192.0.2.2"}, {true, "2001:db8:1::1", "2001:db8:1::2"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.peer);
        std::string why;
        ASSERT_TRUE(innetns([&] {
            const int other = makens(&why);
            ASSERT_GE(other, 0) << why;
            ASSERT_TRUE(addveth("up0", "down0", other, &why)) << why;
            ASSERT_TRUE(linkup("up0", 1360, &why)) << why;
            ASSERT_TRUE(c.six ? addaddr6("up0", c.me, 64, &why) : addaddr4("up0", addr4(c.me), 24, &why)) << why;
            ASSERT_TRUE(inns(other, [&] {
                ASSERT_TRUE(linkup("down0", 1500, &why)) << why;
                ASSERT_TRUE(c.six ? addaddr6("down0", c.peer, 64, &why) : addaddr4("down0", addr4(c.peer), 24, &why))
                    << why;
            }, &why)) << why;
            Child p = spawn({PING_BIN, "-n", "-M", "probe", c.peer});
            Ended e = reap(p, RUN_MS);
            close(other);
            EXPECT_EQ(e.status, 0) << e.out << e.err;
            EXPECT_TRUE(contains(e.out, "path MTU to " + std::string(c.peer) + ": 1360 bytes\n")) << e.out;
            EXPECT_TRUE(contains(e.out, "1 packets transmitted, 1 packets received, 0% packet loss") ||
                        contains(e.out, "2 packets transmitted, 2 packets received, 0% packet loss"))
                << e.out;
        }, &why)) << why;
    }
}

// A path that answers nothing: the deadline ends the search, with no path
// MTU and exit status 1. Every request carries Don't Fragment.
TEST(PingPmtu, ProbeBoundByTheDeadline)
{
    REQUIRE_ROOT();
    Outcome r = pingpeer({"-M", "probe", "-w", "2", "192.0.2.2"}, {}, RUN_MS, nullptr, [] {
        std::string why;
        EXPECT_TRUE(linkup(TUN_NAME, 1500, &why)) << why;
    });
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 1);
    EXPECT_EQ(r.end.err, "");
    EXPECT_FALSE(contains(r.end.out, "path MTU")) << r.end.out;
    EXPECT_TRUE(contains(r.end.out, "--- 192.0.2.2 ping statistics ---")) << r.end.out;
    const auto q = r.peer.requests();
    ASSERT_GE(q.size(), 2u);
    EXPECT_LE(q.size(), 3u);
    EXPECT_EQ(q[0].ip.size(), 1500u);
    EXPECT_EQ(q[1].ip.size(), 1500u); // a second chance before the size is given up
    for (const Packet &p : q)
        EXPECT_EQ(p.ip[6] & 0x40, 0x40) << "no DF on a request of " << p.ip.size();
}

// The device's MTU shrinks after the first request: the next send is refused
// here as too long, and the MTU the kernel then knows is the next size.
TEST(PingPmtu, ProbeLowersItsBoundOnALocalRefusal)
{
    REQUIRE_ROOT();
    SKIP_EMULATED(PING_BIN, "qemu-user refuses getsockopt IP_MTU: the probe has no MTU to take from a refusal");
    Script shrink = [](Peer &p, const Packet &in) {
        if (!isrequest(in))
            return;
        if (in.ip.size() > 1200) {
            std::string why;
            EXPECT_TRUE(linkup(TUN_NAME, 1200, &why)) << why;
            return;
        }
        p.send(echoreply(in));
    };
    Outcome r = pingpeer({"-n", "-M", "probe", "192.0.2.2"}, shrink, RUN_MS, nullptr, [] {
        std::string why;
        EXPECT_TRUE(linkup(TUN_NAME, 1500, &why)) << why;
    });
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 0) << r.end.out << r.end.err;
    EXPECT_EQ(r.end.err, "ping: sendto: Message too long\n");
    EXPECT_TRUE(contains(r.end.out, "ping: wrote 192.0.2.2 1480 chars, ret=-1\n")) << r.end.out;
    EXPECT_GE(replies(r.end.out, 1180), 1) << r.end.out;
    EXPECT_TRUE(contains(r.end.out, "path MTU to 192.0.2.2: 1200 bytes\n")) << r.end.out;
    const auto q = r.peer.requests();
    ASSERT_GE(q.size(), 2u);
    EXPECT_EQ(q[0].ip.size(), 1500u);
    EXPECT_EQ(q[1].ip.size(), 1200u);
}
