// The target as the operand gives it: an IPv4-mapped IPv6 address is the
// IPv4 host, and the scope of a link-local or multicast IPv6 target (by
// name or by index) against the device or source address of -I. Each run
// in a network namespace of its own, against the TUN peer.
#include <string>
#include <vector>

#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "link6.h"
#include "netlab.h"
#include "peer.h"
#include "peer6.h"

namespace {

constexpr int RUN_MS = 15000;

std::string shown(const std::vector<std::string> &args)
{
    std::string s;
    for (const auto &a : args)
        s += a + " ";
    return s;
}

// The ICMPv6 Echo Requests the peer read.
std::vector<Packet> requests6(const Peer &p)
{
    std::vector<Packet> r;
    for (const auto &in : p.got)
        if (isrequest6(in))
            r.push_back(in);
    return r;
}

// An IPv4-mapped operand, typed or from the hosts file, is the IPv4 host:
// the banner shows the operand and the IPv4 address, the request goes to
// that address and its reply counts. -4 takes it, -6 refuses it as it
// does any IPv4 address; a mapped -I address is the IPv4 source. Its scope
// names the device the requests go by, as -I does, and with -I it must
// name the same. An operand is one word: text after a blank makes it an
// unknown host.
TEST(PingTarget, Ipv4MappedIsTheIpv4Host)
{
    REQUIRE_ROOT();
    const char *hosts = "::ffff:192.0.2.2 mapped.test\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *banner; // null: refused, nothing on standard output
        const char *err;
    } cases[] = {
        {{"-c", "1", "::ffff:192.0.2.2"}, 0, "PING ::ffff:192.0.2.2 (192.0.2.2): 56 data bytes", ""},
        {{"-4", "-c", "1", "::ffff:192.0.2.2"}, 0, "PING ::ffff:192.0.2.2 (192.0.2.2): 56 data bytes", ""},
        {{"-c", "1", "::FFFF:c000:202"}, 0, "PING ::FFFF:c000:202 (192.0.2.2): 56 data bytes", ""},
        {{"-c", "1", "mapped.test"}, 0, "PING mapped.test (192.0.2.2): 56 data bytes", ""},
        {{"-c", "1", "-I", "::ffff:192.0.2.1", "192.0.2.2"}, 0, "PING 192.0.2.2 (192.0.2.2): 56 data bytes", ""},
        {{"-6", "-c", "1", "::ffff:192.0.2.2"}, 1, nullptr, "ping: unknown host ::ffff:192.0.2.2\n"},
        {{"-6", "-c", "1", "mapped.test"}, 1, nullptr, "ping: unknown host mapped.test\n"},
        {{"-c", "1", "::ffff:192.0.2.255"}, 1, nullptr,
         "ping: 192.0.2.255 is a broadcast address; use -b to ping it.\n"},
        {{"-c", "1", "::ffff:192.0.2.2%peer0"}, 0, "PING ::ffff:192.0.2.2%peer0 (192.0.2.2): 56 data bytes", ""},
        {{"-c", "1", "-I", "peer0", "::ffff:192.0.2.2%peer0"}, 0,
         "PING ::ffff:192.0.2.2%peer0 (192.0.2.2): 56 data bytes", ""},
        {{"-c", "1", "-I", "lo", "::ffff:192.0.2.2%peer0"}, 1, nullptr, "ping: scope peer0 and interface lo differ.\n"},
        {{"-c", "1", "192.0.2.2 aaaa"}, 1, nullptr, "ping: unknown host 192.0.2.2 aaaa\n"},
        {{"-c", "1", "192.0.2.2\t"}, 1, nullptr, "ping: unknown host 192.0.2.2\t\n"},
        {{"-c", "1", "::ffff:192.0.2.2 aaaa"}, 1, nullptr, "ping: unknown host ::ffff:192.0.2.2 aaaa\n"},
        {{"-c", "1", "mapped.test aaaa"}, 1, nullptr, "ping: unknown host mapped.test aaaa\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(shown(c.args));
        Outcome r = pingpeer(c.args, answer, RUN_MS, hosts);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_FALSE(r.end.timedout);
        EXPECT_EQ(r.end.status, c.status) << r.end.err;
        EXPECT_EQ(r.end.err, c.err);
        const auto ls = lines(r.end.out);
        if (!c.banner) {
            EXPECT_EQ(r.end.out, "");
            EXPECT_TRUE(r.peer.requests().empty());
            continue;
        }
        ASSERT_GE(ls.size(), 2u) << r.end.out;
        EXPECT_EQ(ls[0], c.banner);
        EXPECT_EQ(ls[1].rfind("64 bytes from 192.0.2.2: icmp_seq=0 ttl=64 time=", 0), 0u) << r.end.out;
        EXPECT_NE(r.end.out.find("\n1 packets transmitted, 1 packets received, 0% packet loss\n"), std::string::npos)
            << r.end.out;
        const auto q = r.peer.requests();
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(dotted(ipdst(q[0].ip)), "192.0.2.2");
        EXPECT_EQ(dotted(ipsrc(q[0].ip)), "192.0.2.1");
    }
    // A scope of another device: nothing goes by the peer's.
    Outcome r = pingpeer({"-c", "1", "-w", "1", "::ffff:192.0.2.2%lo"}, answer, RUN_MS);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 1);
    EXPECT_TRUE(r.peer.requests().empty());
}

// A scoped target and -I: refused before the banner when they name two
// devices (the scope as typed, by name or index; the device of -I as
// given, or the device of its link-local address); run as usual when they
// agree, when -I names a link-local address that the scope's device has
// (on another device too), and with a global source address, which names
// no device. The namespace has peer0 (fe80::1 and fe80::5, answered by
// the peer) and peer1 (fe80::1).
TEST(PingTarget, ScopeAndInterfaceMustAgree)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        const char *err;    // "" when the run goes on
        const char *banner; // its first line, when it goes on
        const char *source; // the requests' source address on the wire, when -I sets it
    };
    std::string why;
    bool ran = false;
    ASSERT_TRUE(innetns(
        [&] {
            const int tun = opentun6(&why);
            ASSERT_GE(tun, 0) << why;
            const int other = opentun6(&why, "peer1");
            ASSERT_GE(other, 0) << why;
            ASSERT_TRUE(addaddr6(TUN_NAME, "fe80::5", 64, &why)) << why;
            const std::string idx = std::to_string(if_nametoindex(TUN_NAME));
            const std::string byindex = "fe80::2%" + idx;
            const std::string differ = "ping: scope " + idx + " and interface peer1 differ.\n";
            const std::string numbanner = "PING " + byindex + " (fe80::2%peer0): 56 data bytes";
            const Case cases[] = {
                {{"-I", "peer1", "fe80::2%peer0"}, "ping: scope peer0 and interface peer1 differ.\n", nullptr, nullptr},
                {{"-I", "peer1", byindex}, differ.c_str(), nullptr, nullptr},
                {{"-I", "peer1", "ff02::1%peer0"}, "ping: scope peer0 and interface peer1 differ.\n", nullptr, nullptr},
                {{"-I", "fe80::1%peer1", "fe80::2%peer0"}, "ping: scope peer0 and interface peer1 differ.\n", nullptr,
                 nullptr},
                {{"-I", "fe80::5", "fe80::2%peer1"}, "ping: scope peer1 and interface peer0 differ.\n", nullptr, nullptr},
                {{"-I", "fe80::9", "fe80::2%peer0"}, "ping: source address fe80::9: Cannot assign requested address\n",
                 nullptr, nullptr},
                {{"-I", "nosuch0", "fe80::2%peer0"}, "ping: interface nosuch0: No such device\n", nullptr, nullptr},
                {{"-c", "1", byindex}, "", numbanner.c_str(), nullptr},
                {{"-c", "1", "-I", "peer0", byindex}, "", numbanner.c_str(), nullptr},
                {{"-c", "1", "-I", "peer0", "fe80::2%peer0"}, "", "PING fe80::2%peer0 (fe80::2%peer0): 56 data bytes",
                 nullptr},
                {{"-c", "1", "-I", "fe80::5", "fe80::2%peer0"}, "",
                 "PING fe80::2%peer0 (fe80::2%peer0): 56 data bytes", "fe80::5"},
                {{"-c", "1", "-I", "fe80::1", "fe80::2%peer0"}, "",
                 "PING fe80::2%peer0 (fe80::2%peer0): 56 data bytes", "fe80::1"},
                {{"-c", "1", "-I", "fe80::5%peer0", "fe80::2%peer0"}, "",
                 "PING fe80::2%peer0 (fe80::2%peer0): 56 data bytes", "fe80::5"},
                {{"-c", "1", "-I", "2001:db8::1", "fe80::2%peer0"}, "",
                 "PING fe80::2%peer0 (fe80::2%peer0): 56 data bytes", "2001:db8::1"},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(shown(c.args));
                Peer peer(tun);
                std::vector<std::string> argv{PING_BIN};
                argv.insert(argv.end(), c.args.begin(), c.args.end());
                Child child = spawn(argv);
                const Ended e = serve(peer, child, answer6, RUN_MS);
                EXPECT_FALSE(e.timedout);
                EXPECT_EQ(e.err, c.err);
                EXPECT_EQ(peer.trouble, "");
                if (*c.err) {
                    EXPECT_EQ(e.status, 1);
                    EXPECT_EQ(e.out, "");
                    EXPECT_TRUE(requests6(peer).empty());
                    continue;
                }
                EXPECT_EQ(e.status, 0);
                const auto ls = lines(e.out);
                ASSERT_GE(ls.size(), 2u) << e.out;
                EXPECT_EQ(ls[0], c.banner);
                EXPECT_EQ(ls[1].rfind("64 bytes from fe80::2%peer0: icmp_seq=0 ttl=64 time=", 0), 0u) << e.out;
                const auto q = requests6(peer);
                ASSERT_EQ(q.size(), 1u);
                if (c.source) {
                    EXPECT_EQ(text6(ip6src(q[0].ip)), c.source);
                }
            }
            close(other);
            close(tun);
            ran = true;
        },
        &why))
        << why;
    EXPECT_TRUE(ran);
}

} // namespace
