// Replies that are not what they seem, end to end: damaged on the way,
// another prober's with the same identifier toward the same host, from
// another address than the target's, to a global IPv6 target written with
// a scope, and more requests in flight than the old duplicate table told
// apart. The real prober against the scripted peer behind a TUN device.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"
#include "peer6.h"

namespace {

// The line that starts with head, and all of it; empty when none does.
std::string linefrom(const std::string &out, const std::string &head)
{
    for (const std::string &l : lines(out))
        if (l.rfind(head, 0) == 0)
            return l;
    return {};
}

// Whether l is "head time=N ms tail" for some N >= 0.
bool timedline(const std::string &l, const std::string &head, const std::string &tail)
{
    if (l.rfind(head + " time=", 0) != 0 || l.size() < head.size() + tail.size() + 9 ||
        l.compare(l.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string ms = l.substr(head.size() + 6, l.size() - tail.size() - head.size() - 6);
    return ms.size() > 3 && ms.compare(ms.size() - 3, 3, " ms") == 0 &&
           ms.find_first_not_of("0123456789") == ms.size() - 3;
}

} // namespace

// The kernel checks no ICMP checksum for a raw IPv4 socket: a reply with
// one bit of its send time flipped, and one whose sequence number became
// 64, arrive as they came. Each shows its line with "(BAD CHECKSUM!)" and
// no time (under -v the dump of its data follows), and neither is counted:
// the whole replies after them are, as first replies. A reply to a number
// never sent, with its checksum right, is not counted either.
TEST(PingForeign, DamagedOnTheWay)
{
    REQUIRE_ROOT();
    Script script = [](Peer &p, const Packet &in) {
        if (!isrequest(in))
            return;
        const int seq = reqseq(in);
        Bytes bad = echoreply(in);
        const std::size_t icmp = static_cast<std::size_t>(iphl(bad));
        if (seq == 0)
            bad[icmp + 8 + 1] ^= 0x10; // the send time's seconds
        else if (seq == 1)
            bad[icmp + 6] = 64;
        else {
            Echo never;
            never.seq = 65;
            bad = echoreply(in, never); // its checksum right
        }
        p.send(bad);
        p.send(echoreply(in), 20);
    };
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "-v" : "");
        std::vector<std::string> args{"-n", "-c", "3", "192.0.2.2"};
        if (verbose)
            args.insert(args.begin(), "-v");
        Outcome r = pingpeer(args, script, 20000);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_EQ(r.peer.trouble, "");
        EXPECT_EQ(r.end.err, "");
        const auto ls = lines(r.end.out);
        const std::string bad0 = "64 bytes from 192.0.2.2: icmp_seq=0 ttl=64 (BAD CHECKSUM!)";
        const std::string bad64 = "64 bytes from 192.0.2.2: icmp_seq=64 ttl=64 (BAD CHECKSUM!)";
        // -v: the line, then the dump of the 56 data bytes in two rows.
        const std::size_t rows = verbose ? 2 : 0;
        ASSERT_EQ(ls.size(), 10u + 2 * rows) << r.end.out;
        EXPECT_EQ(ls[1], bad0);
        EXPECT_TRUE(timedline(ls[2 + rows], "64 bytes from 192.0.2.2: icmp_seq=0 ttl=64", "")) << ls[2 + rows];
        EXPECT_EQ(ls[3 + rows], bad64);
        EXPECT_TRUE(timedline(ls[4 + 2 * rows], "64 bytes from 192.0.2.2: icmp_seq=1 ttl=64", "")) << ls[4 + 2 * rows];
        EXPECT_TRUE(timedline(ls[5 + 2 * rows], "64 bytes from 192.0.2.2: icmp_seq=2 ttl=64", "")) << ls[5 + 2 * rows];
        if (verbose) {
            EXPECT_EQ(ls[2].rfind("\t", 0), 0u) << ls[2];
            EXPECT_EQ(count(ls[2], " "), 32u) << ls[2];
            EXPECT_EQ(count(ls[3], " "), 24u) << ls[3];
            // The pattern from data byte 8 on, as sent: 8 9 a ... 37.
            EXPECT_EQ(ls[3], "\t20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f 30 31 32 33 34 35 36 37 ");
        }
        EXPECT_EQ(ls[8 + 2 * rows], "3 packets transmitted, 3 packets received, 0% packet loss");
        EXPECT_EQ(count(r.end.out, "(DUP!)"), 0u) << r.end.out;
    }
}

// Two probers of one identifier (each pid 1 of a pid namespace of its own)
// toward the same host, which answers both: each sees the other's replies,
// with its own identifier and sequence numbers, and counts only those to
// its own requests, by the send time they echo.
TEST(PingForeign, TwinIdentifierToTheSameTarget)
{
    REQUIRE_ROOT();
    std::string why;
    ASSERT_TRUE(innetns([&] {
        const int tun = opentun(&why);
        ASSERT_GE(tun, 0) << why;
        Peer p(tun);
        Child one = spawnpid1({PING_BIN, "-n", "-c", "4", "192.0.2.2"});
        Child two = spawnpid1({PING_BIN, "-n", "-c", "4", "192.0.2.2"});
        const Ended a = serve(p, one, answer, 15000);
        const Ended b = serve(p, two, answer, 8000);
        close(tun);
        EXPECT_EQ(p.trouble, "");
        const auto q = p.requests();
        ASSERT_GE(q.size(), 8u);
        for (const Packet &k : q)
            EXPECT_EQ(reqident(k), reqident(q[0])) << "the twins' identifiers differ: the test shows nothing";
        for (const Ended *e : {&a, &b}) {
            EXPECT_FALSE(e->timedout);
            EXPECT_EQ(e->status, 0) << e->err;
            EXPECT_EQ(count(e->out, " bytes from "), 4u) << e->out;
            EXPECT_EQ(count(e->out, "(DUP!)"), 0u) << e->out;
            EXPECT_NE(e->out.find("4 packets transmitted, 4 packets received, 0% packet loss\n"), std::string::npos)
                << e->out;
        }
    }, &why)) << why;
}

// A host that answers from another of its addresses (a broadcast address
// of another subnet, which the prober cannot know as one): under -v each
// such reply to one of our requests shows its usual line, marked, and none
// is counted; without -v nothing of them shows.
TEST(PingForeign, AnswerFromAnotherAddress)
{
    REQUIRE_ROOT();
    Script script = [](Peer &p, const Packet &in) {
        if (!isrequest(in))
            return;
        Echo elsewhere;
        elsewhere.src = addr4("192.0.2.7");
        p.send(echoreply(in, elsewhere));
        if (reqseq(in) == 0)
            p.send(echoreply(in), 10);
    };
    const std::string mark = " (from another address: not counted)";
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "-v" : "");
        std::vector<std::string> args{"-n", "-c", "2", "192.0.2.2"};
        if (verbose)
            args.insert(args.begin(), "-v");
        Outcome r = pingpeer(args, script, 20000);
        ASSERT_TRUE(r.made) << r.why;
        const auto ls = lines(r.end.out);
        ASSERT_EQ(ls.size(), 6u + (verbose ? 2 : 0)) << r.end.out;
        std::size_t at = 1;
        if (verbose) {
            EXPECT_TRUE(timedline(ls[at++], "64 bytes from 192.0.2.7: icmp_seq=0 ttl=64", mark)) << r.end.out;
        }
        EXPECT_TRUE(timedline(ls[at++], "64 bytes from 192.0.2.2: icmp_seq=0 ttl=64", "")) << r.end.out;
        if (verbose) {
            EXPECT_TRUE(timedline(ls[at++], "64 bytes from 192.0.2.7: icmp_seq=1 ttl=64", mark)) << r.end.out;
        }
        EXPECT_EQ(linefrom(r.end.out, "2 packets"), "2 packets transmitted, 1 packets received, 50% packet loss");
    }
}

// The same for IPv6 under -v: the subnet-router anycast address
// 2001:db8:: answered by 2001:db8::2.
TEST(PingForeign, AnycastAnsweredByAHost)
{
    REQUIRE_ROOT();
    Script script = [](Peer &p, const Packet &in) {
        if (!isrequest6(in))
            return;
        Echo6 how;
        how.src = &NET6_PEER;
        p.send(echoreply6(in, how));
    };
    Outcome r = pingpeer6({"-v", "-n", "-c", "2", "2001:db8::"}, script, 20000);
    ASSERT_TRUE(r.made) << r.why;
    const std::string mark = " (from another address: not counted)";
    EXPECT_EQ(count(r.end.out, mark), 2u) << r.end.out;
    EXPECT_TRUE(timedline(linefrom(r.end.out, "64 bytes from 2001:db8::2: icmp_seq=0"),
                          "64 bytes from 2001:db8::2: icmp_seq=0 ttl=64", mark))
        << r.end.out;
    EXPECT_TRUE(timedline(linefrom(r.end.out, "64 bytes from 2001:db8::2: icmp_seq=1"),
                          "64 bytes from 2001:db8::2: icmp_seq=1 ttl=64", mark))
        << r.end.out;
    EXPECT_EQ(linefrom(r.end.out, "2 packets"), "2 packets transmitted, 0 packets received, 100% packet loss");
}

// A global IPv6 target written with a scope: the kernel gives the sender of
// its replies none, and they count (on the peer's link and on loopback).
TEST(PingForeign, ScopedGlobalTarget)
{
    REQUIRE_ROOT();
    Outcome r = pingpeer6({"-n", "-c", "2", std::string("2001:db8::2%") + TUN_NAME}, answer6, 20000);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    EXPECT_EQ(linefrom(r.end.out, "2 packets"), "2 packets transmitted, 2 packets received, 0% packet loss")
        << r.end.out;
    EXPECT_EQ(count(r.end.out, "64 bytes from 2001:db8::2: icmp_seq="), 2u) << r.end.out;

    std::string why;
    Ended e;
    ASSERT_TRUE(innetns([&] {
        Child c = spawn({PING_BIN, "-n", "-c", "2", "::1%lo"});
        e = reap(c, 15000);
    }, &why)) << why;
    EXPECT_FALSE(e.timedout);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(linefrom(e.out, "2 packets"), "2 packets transmitted, 2 packets received, 0% packet loss") << e.out;
}

// 1500 requests at once (a preload burst), each answered once, the replies
// spread over 1.5 s (times the machine's slowdown, at most 22.5 s) so that the prober
// takes each before the receive buffer would overflow: sequence numbers
// 1024 apart are told apart, no reply is a duplicate. (A table of 1024
// entries made the last 476 of them duplicates.) The run waits for its
// last reply as long as the peer delays it, and a slow machine's
// allowance more (-W): the 10 s a run waits after its last request when
// no reply has come by then is no bound of the peer's delays.
TEST(PingForeign, EveryRequestInFlightToldApart)
{
    REQUIRE_ROOT();
    // ms between two replies, at most 15: the receive buffer holds some
    // 100 replies, so a machine stalled for 1.5 s loses none (at 5 ms an
    // emulated armhf machine lost 37), and a slow machine's run stays
    // well under a minute.
    const int spacing = static_cast<int>(std::min<long long>(allowance(1), 15));
    Script script = [spacing](Peer &p, const Packet &in) {
        if (isrequest(in))
            p.send(echoreply(in), 300 + reqseq(in) * spacing);
    };
    const long long lastwait = 300 + 1499LL * spacing + allowance(1000); // ms
    char waitarg[32];
    std::snprintf(waitarg, sizeof waitarg, "%lld.%03lld", lastwait / 1000, lastwait % 1000);
    // Room in the device for the whole burst (500 datagrams by default).
    const auto roomy = [] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, TUN_NAME, IFNAMSIZ - 1);
        ifr.ifr_qlen = 4096;
        EXPECT_EQ(ioctl(fd, SIOCSIFTXQLEN, &ifr), 0) << std::strerror(errno);
        close(fd);
    };
    Outcome r = pingpeer({"-q", "-n", "-W", waitarg, "-l", "1500", "-c", "1500", "192.0.2.2"}, script,
                         30000, nullptr, roomy);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.peer.trouble, "");
    EXPECT_EQ(r.peer.requests().size(), 1500u);
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    EXPECT_EQ(linefrom(r.end.out, "1500 packets"), "1500 packets transmitted, 1500 packets received, 0% packet loss")
        << r.end.out;
}
