// What a reply's line says about its datagram's arrival, end to end: the
// datagram's own length however little of it the receive buffer takes, and
// the trip time from the kernel's stamp of the arrival, whatever held the
// prober up after it.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"
#include "peer6.h"

namespace {

constexpr int RUN_MS = 20000;

bool contains(const std::string &s, const std::string &part)
{
    return s.find(part) != std::string::npos;
}

// The time of the first reply line of out, -1 when there is none.
long firsttime(const std::string &out)
{
    const std::size_t at = out.find(" time=");
    long ms = -1;
    if (at == std::string::npos || std::sscanf(out.c_str() + at, " time=%ld ms", &ms) != 1)
        return -1;
    return ms;
}

// Data bytes that make an Echo Reply of 964 bytes behind a 20-byte IPv4
// header: far more than the receive buffer of a 56-byte run (192 bytes).
constexpr std::size_t BIG_DATA = 964 - 20 - 8;

// The reply to req with its data grown to data bytes (the pattern echoed,
// then zeros), from the request's destination.
Bytes bigreply(const Packet &req, std::size_t data)
{
    Bytes body = echobody(icmpof(req.ip), -1, -1);
    body.resize(4 + data, 0);
    return ipv4(ipdst(req.ip), ipsrc(req.ip), 1, icmpmsg(0, 0, body));
}

} // namespace

// A reply larger than the receive buffer is shown with its own length (944
// ICMP bytes of a 964-byte datagram), and so is another message under -v,
// taken one at a time (paced) and several per receive call (a flood that
// finds them queued). Only the bytes taken are checked: the echoed pattern
// is whole there, so no damage is reported.
TEST(PingArrival, TrueLengths)
{
    REQUIRE_ROOT();
    Script script = [](Peer &p, const Packet &in) {
        if (!isrequest(in))
            return;
        Bytes big = in.ip;
        big.resize(1000, 0xab); // a quoted datagram as long as the router likes
        for (int k = 0; k < 3; ++k)
            p.send(icmperror(big, 11, 0, 0, NET_PEER, static_cast<int>(big.size())));
        p.send(bigreply(in, BIG_DATA), 5);
    };
    for (const char *mode : {"-c", "-fc"}) {
        SCOPED_TRACE(mode);
        Outcome r = pingpeer({"-v", "-n", mode, "2", "192.0.2.2"}, script, RUN_MS);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_EQ(r.end.status, 0) << r.end.err;
        EXPECT_EQ(r.end.err, "");
        const std::string &out = r.end.out;
        const std::string timex = "1008 bytes from 192.0.2.2: Time to live exceeded";
        std::size_t n = 0;
        for (std::size_t at = out.find(timex); at != std::string::npos; at = out.find(timex, at + 1))
            ++n;
        EXPECT_GE(n, 6u) << out;
        EXPECT_FALSE(contains(out, "wrong data byte")) << out;
        if (mode[1] == 'c') {
            EXPECT_TRUE(contains(out, "\n944 bytes from 192.0.2.2: icmp_seq=0 ttl=64 time=")) << out;
            EXPECT_TRUE(contains(out, "\n944 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=")) << out;
        }
        EXPECT_TRUE(contains(out, "2 packets transmitted, 2 packets received, 0% packet loss\n")) << out;
    }
}

// The same for IPv6: a 964-byte ICMPv6 reply shows 964 bytes.
TEST(PingArrival, TrueLengthIPv6)
{
    REQUIRE_ROOT();
    Script script = [](Peer &p, const Packet &in) {
        if (!isrequest6(in))
            return;
        Bytes body = echobody(icmp6of(in.ip), -1, -1);
        body.resize(964 - 4, 0);
        p.send(icmp6dgram(ip6dst(in.ip), ip6src(in.ip), 129, 0, body));
    };
    Outcome r = pingpeer6({"-n", "-c", "1", "2001:db8::2"}, script, RUN_MS);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    EXPECT_TRUE(contains(r.end.out, "\n964 bytes from 2001:db8::2: icmp_seq=0 ttl=64 time=")) << r.end.out;
    EXPECT_FALSE(contains(r.end.out, "wrong data byte")) << r.end.out;
}

// A prober stopped (SIGSTOP) while its reply comes 500 ms after the request
// and continued 3 s later still shows the trip, not the stop: the time is
// the kernel's stamp of the arrival, paced or flooding, IPv4 or IPv6.
TEST(PingArrival, StoppedProberShowsTheTrip)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        bool six;
    } cases[] = {
        {{"-n", "-c", "1", "192.0.2.2"}, false},
        {{"-n", "-f", "-c", "1", "192.0.2.2"}, false},
        {{"-n", "-c", "1", "2001:db8::2"}, true},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        Script script = [&c](Peer &p, const Packet &in) {
            if (c.six ? !isrequest6(in) : !isrequest(in))
                return;
            p.signal(SIGSTOP);
            p.send(c.six ? echoreply6(in) : echoreply(in), 500);
            p.signal(SIGCONT, 3000);
        };
        Outcome r = c.six ? pingpeer6(c.args, script, RUN_MS) : pingpeer(c.args, script, RUN_MS);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_EQ(r.end.status, 0) << r.end.err;
        ASSERT_EQ(r.peer.signalled.size(), 2u);
        EXPECT_GE(r.stopped - r.peer.signalled[0], 3000) << "the prober was not held for the stop";
        const std::string &out = r.end.out;
        const std::size_t rtt = out.find("round-trip min/avg/max = ");
        ASSERT_NE(rtt, std::string::npos) << out;
        long lo = -1, avg = -1, hi = -1;
        ASSERT_EQ(std::sscanf(out.c_str() + rtt, "round-trip min/avg/max = %ld/%ld/%ld ms", &lo, &avg, &hi), 3) << out;
        EXPECT_GE(lo, 500) << out;
        EXPECT_LT(hi, 500 + allowance(300)) << out;
        if (c.args[1] != "-f") {
            EXPECT_EQ(firsttime(out), lo) << out;
        }
    }
}
