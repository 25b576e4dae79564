// IPv6 with the kernel as the peer: the prober's namespace behind a router
// namespace (a veth pair between them), whose routes and links make the
// ICMPv6 errors a board meets on the way: Time Exceeded for -t 1, an
// unreachable and an administratively prohibited route, Packet Too Big from
// a link with a smaller MTU, and a port unreachable quoting UDP.
#include <cstdio>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "link6.h"
#include "netlab.h"
#include "peer.h"
#include "peer6.h"
#include "rtnl.h"

namespace {

constexpr int RUN_MS = 8000;
const std::string ROUTER = "2001:db8:1::2"; // the router's address on the prober's link
const std::string TITLE = "Vr TC  Flow  Len Nxt Hlim Src Dst";

bool endswith(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Checks that out holds the diagnostic text from the router, the quote's
// table naming dst, and then the line about the quoted datagram, last.
void expectdiag(const std::string &out, const std::string &text, const std::string &dst, const std::string &last)
{
    const auto ls = lines(out);
    for (std::size_t i = 0; i + 3 < ls.size(); ++i) {
        const std::size_t at = ls[i].find(" bytes from " + ROUTER + ": ");
        if (at == std::string::npos || ls[i].substr(at + 14 + ROUTER.size()) != text)
            continue;
        EXPECT_EQ(ls[i + 1], TITLE) << out;
        EXPECT_EQ(ls[i + 2].rfind(" 6 00 ", 0), 0u) << ls[i + 2];
        EXPECT_TRUE(endswith(ls[i + 2], " 2001:db8:1::1 " + dst)) << ls[i + 2];
        EXPECT_EQ(ls[i + 3], last) << out;
        return;
    }
    ADD_FAILURE() << "no \"" << text << "\" from the router in:\n" << out;
}

} // namespace

TEST(Ping6Routed, ErrorsFromARouter)
{
    REQUIRE_ROOT();
    std::string why;
    ASSERT_TRUE(innetns([&] {
        const int router = makens(&why);
        ASSERT_GE(router, 0) << why;
        ASSERT_TRUE(addveth("up0", "down0", router, &why)) << why;
        ASSERT_TRUE(linkup("up0", 0, &why)) << why;
        ASSERT_TRUE(addaddr6("up0", "2001:db8:1::1", 64, &why)) << why;
        ASSERT_TRUE(addroute6(addr6("::"), 0, "up0", addr6(ROUTER.c_str()), RTN_UNICAST, &why)) << why;
        int narrow = -1; // the router's link with the smaller MTU, a TUN device nobody reads
        ASSERT_TRUE(inns(router, [&] {
            ASSERT_TRUE(linkup("down0", 0, &why)) << why;
            ASSERT_TRUE(addaddr6("down0", ROUTER.c_str(), 64, &why)) << why;
            ASSERT_TRUE(setsysctl("net/ipv6/conf/all/forwarding", "1"));
            ASSERT_TRUE(setsysctl("net/ipv6/icmp/ratelimit", "0")); // every error sent
            ASSERT_TRUE(addroute6(addr6("2001:db8:dead::"), 48, nullptr, in6_addr{}, RTN_UNREACHABLE, &why)) << why;
            ASSERT_TRUE(addroute6(addr6("2001:db8:beef::"), 48, nullptr, in6_addr{}, RTN_PROHIBIT, &why)) << why;
            narrow = tun6("narrow0", "2001:db8:2::1", &why);
            ASSERT_GE(narrow, 0) << why;
            ASSERT_TRUE(linkup("narrow0", 1280, &why)) << why;
            // The router's errors leave from its address on the link, once usable.
            ASSERT_TRUE(usable(addr6(ROUTER.c_str()), 0, &why)) << why;
        }, &why)) << why;
        ASSERT_TRUE(usable(addr6("2001:db8:1::1"), 0, &why)) << why;

        struct Case {
            std::vector<std::string> args;
            std::string text, dst;
        } cases[] = {
            {{"-t", "1", "2001:db8:2::7"}, "Time exceeded: Hop limit", "2001:db8:2::7"},
            {{"2001:db8:dead::1"}, "Destination unreachable: No route", "2001:db8:dead::1"},
            {{"2001:db8:beef::1"}, "Destination unreachable: Administratively prohibited", "2001:db8:beef::1"},
            {{"-s", "1400", "2001:db8:2::7"}, "Packet too big: mtu=1280", "2001:db8:2::7"},
        };
        for (const Case &c : cases) {
            std::vector<std::string> argv{PING_BIN, "-v", "-n", "-w", "1"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            Child p = spawn(argv);
            const int ident = p.pid & 0xffff;
            Ended e = reap(p, RUN_MS);
            EXPECT_EQ(e.status, 1) << c.text << ": " << e.err; // no reply by the deadline
            expectdiag(e.out, c.text, c.dst, "ICMPv6: type 128, code 0, id " + std::to_string(ident) + ", seq 0");
        }

        // A -v run sees the port unreachable the router sends about a UDP
        // datagram of another program of this host.
        Child p = spawn({PING_BIN, "-v", "-n", "-c", "2", ROUTER});
        ASSERT_TRUE(waitout(p, "icmp_seq=0", RUN_MS));
        const int u = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 me{}, to{};
        me.sin6_family = to.sin6_family = AF_INET6;
        me.sin6_port = htons(40000);
        to.sin6_port = htons(9);
        to.sin6_addr = addr6(ROUTER.c_str());
        ASSERT_EQ(bind(u, reinterpret_cast<sockaddr *>(&me), sizeof me), 0);
        ASSERT_EQ(sendto(u, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 4);
        Ended e = reap(p, RUN_MS);
        close(u);
        EXPECT_EQ(e.status, 0) << e.err;
        expectdiag(e.out, "Destination unreachable: Port unreachable", ROUTER,
                   "UDP: from port 40000, to port 9 (decimal)");
        EXPECT_NE(e.out.find("2 packets transmitted, 2 packets received, 0% packet loss"), std::string::npos) << e.out;
        close(narrow);
        close(router);
    }, &why)) << why;
}
