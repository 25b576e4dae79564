// The path's MTU with the kernel as the peer (-M probe): the prober's
// namespace, a router namespace and a host namespace joined by veth pairs,
// the router's link toward the host smaller than the prober's link; and a
// link with no router between. For each family.
#include <algorithm>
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

// The sizes of the Echo Requests the peer saw, in order.
std::vector<std::size_t> sizes(const Outcome &r)
{
    std::vector<std::size_t> v;
    for (const Packet &p : r.peer.got)
        if (isrequest(p) || isrequest6(p))
            v.push_back(p.ip.size());
    return v;
}

// A run with the TUN peer that found the path's MTU, line, with requests
// of these sizes in order and nothing on standard error.
void found(const Outcome &r, const std::string &line, const std::vector<std::size_t> &want)
{
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 0) << r.end.out << r.end.err;
    EXPECT_EQ(r.end.err, "");
    EXPECT_TRUE(contains(r.end.out, line)) << r.end.out;
    EXPECT_EQ(sizes(r), want);
}

// The TUN device at the MTU of an Ethernet link.
void ethernet()
{
    std::string why;
    EXPECT_TRUE(linkup(TUN_NAME, 1500, &why)) << why;
}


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
// MTU: the next request has that size and, once it is answered, the next
// one byte more; the router's report about that one ends the search, and
// the run with it (no -c: the probe alone ends it).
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
            // The MTU named, then one byte more, which the router reports too,
            // ends it (on a loaded machine, an answer that comes after the next
            // interval brings another request of that size).
            EXPECT_TRUE(contains(e.out, "3 packets transmitted, 1 packets received, 66% packet loss") ||
                        contains(e.out, "4 packets transmitted, 2 packets received, 50% packet loss"))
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

// A message is a hint, not a proof. A forged Fragmentation Needed naming 68
// about the first request, on a path whose router names 1400 for anything
// larger: 68 is tried and answered, then 69, answered too, and the search
// goes on by halves until the router's 1400 is answered and 1401 is not.
TEST(PingPmtu, ProbeTakesAForgedMessageAsAHint)
{
    REQUIRE_ROOT();
    Script forger = [](Peer &p, const Packet &in) {
        if (!isrequest(in))
            return;
        if (in.ip.size() <= 1400)
            p.send(echoreply(in));
        else
            p.send(icmperror(in.ip, 3, 4, p.requests().size() == 1 ? 68 : 1400));
    };
    Outcome r = pingpeer({"-n", "-M", "probe", "192.0.2.2"}, forger, 30000, nullptr,
                         ethernet);
    found(r, "path MTU to 192.0.2.2: 1400 bytes\n", {1500, 68, 69, 784, 1142, 1321, 1410, 1400, 1401});
}

// IPv6: a forged Packet Too Big naming 1280 on a path of 1400.
TEST(PingPmtu, ProbeTakesAForgedPacketTooBigAsAHint)
{
    REQUIRE_ROOT();
    Script forger = [](Peer &p, const Packet &in) {
        if (!isrequest6(in))
            return;
        const bool first = std::count_if(p.got.begin(), p.got.end(), isrequest6) == 1;
        if (in.ip.size() <= 1400)
            answer6(p, in);
        else
            p.send(icmp6error(in.ip, 2, 0, first ? 1280 : 1400));
    };
    Outcome r = pingpeer6({"-n", "-M", "probe", "2001:db8::2"}, forger, 30000, nullptr,
                          ethernet);
    found(r, "path MTU to 2001:db8::2: 1400 bytes\n", {1500, 1280, 1281, 1390, 1445, 1400, 1401});
}

// A clean 1500 path whose first two replies are lost: 1499 answered proves
// nothing while 1500 has not failed since, and 1500 tried again is answered.
TEST(PingPmtu, ProbeTriesAgainWhatWasLost)
{
    REQUIRE_ROOT();
    Script lossy = [](Peer &p, const Packet &in) {
        if (isrequest(in) && p.requests().size() > 2)
            p.send(echoreply(in));
    };
    Outcome r = pingpeer({"-n", "-M", "probe", "192.0.2.2"}, lossy, 30000, nullptr,
                         ethernet);
    found(r, "path MTU to 192.0.2.2: 1500 bytes\n",
          {1500, 1500, 763, 1131, 1315, 1407, 1453, 1476, 1488, 1494, 1497, 1498, 1499, 1500});
}

// Loopback's MTU (65536) is above the largest request: its answer is all
// the probe can tell, and it says so.
void atleast(const std::vector<std::string> &args, const std::string &line)
{
    std::string why;
    ASSERT_TRUE(innetns([&] {
        std::vector<std::string> argv{PING_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        Child p = spawn(argv);
        Ended e = reap(p, RUN_MS);
        EXPECT_EQ(e.status, 0) << e.out << e.err;
        EXPECT_TRUE(contains(e.out, line)) << e.out;
        EXPECT_TRUE(contains(e.out, "1 packets transmitted, 1 packets received, 0% packet loss")) << e.out;
    }, &why)) << why;
}

TEST(PingPmtu, ProbeOnLoopbackSaysAtLeast)
{
    REQUIRE_ROOT();
    atleast({"-n", "-M", "probe", "127.0.0.1"}, "path MTU to 127.0.0.1: at least 65488 bytes\n");
    atleast({"-n", "-M", "probe", "::1"}, "path MTU to ::1: at least 65508 bytes\n");
}

// With -R the header is 60 bytes, and so is the largest request larger.
TEST(PingPmtu, ProbeWithRecordRouteOnLoopbackSaysAtLeast)
{
    REQUIRE_ROOT();
    SKIP_EMULATED(PING_BIN, "qemu-user refuses IP_OPTIONS");
    atleast({"-n", "-M", "probe", "-R", "127.0.0.1"}, "path MTU to 127.0.0.1: at least 65528 bytes\n");
}

// The search starts from the device's MTU, which the kernel sends with DF
// set whatever the route says: a route of MTU 1400 on a 1500 link to a
// peer that takes 1500 does not make the path's MTU 1400.
TEST(PingPmtu, ProbeStartsFromTheDeviceNotTheRoute)
{
    REQUIRE_ROOT();
    Outcome r = pingpeer({"-n", "-M", "probe", "192.0.2.2"}, answer, RUN_MS, nullptr, [] {
        ethernet();
        std::string why;
        EXPECT_TRUE(addroute4mtu(NET_PEER, 32, TUN_NAME, 1400, &why)) << why;
    });
    found(r, "path MTU to 192.0.2.2: 1500 bytes\n", {1500});
}

// -I names the device the requests leave by, whatever the routes say, and
// the MTU read for -M do and -M probe is that device's path's: here the
// route to the peer goes by another device, of MTU 1400, into a namespace
// of its own.
Outcome sideways(const std::vector<std::string> &args)
{
    int other = -1;
    Outcome r = pingpeer(args, answer, RUN_MS, nullptr, [&other] {
        ethernet();
        std::string why;
        other = makens(&why);
        ASSERT_GE(other, 0) << why;
        ASSERT_TRUE(addveth("side0", "far0", other, &why)) << why;
        ASSERT_TRUE(linkup("side0", 1400, &why)) << why;
        ASSERT_TRUE(addaddr4("side0", addr4("198.51.100.1"), 24, &why)) << why;
        ASSERT_TRUE(addroute4(NET_PEER, 32, "side0", 0, &why)) << why;
    });
    if (other >= 0)
        close(other);
    return r;
}

TEST(PingPmtu, ProbeWithAnInterfaceReadsItsPath)
{
    REQUIRE_ROOT();
    Outcome r = sideways({"-n", "-M", "probe", "-I", TUN_NAME, "192.0.2.2"});
    found(r, "path MTU to 192.0.2.2: 1500 bytes\n", {1500});
}

TEST(PingPmtu, DontFragmentWithAnInterfaceNamesItsPathMtu)
{
    REQUIRE_ROOT();
    SKIP_EMULATED(PING_BIN, "qemu-user refuses getsockopt IP_MTU: no path MTU to name");
    Outcome r = sideways({"-n", "-M", "do", "-s", "1600", "-c", "1", "-w", "1", "-I", TUN_NAME, "192.0.2.2"});
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.err, "ping: sendto: Message too long\nping: path MTU to 192.0.2.2 is 1500 bytes\n")
        << r.end.out;
}
