// What a reply's line says about its datagram's arrival, end to end: the
// datagram's own length however little of it the receive buffer takes, and
// the trip time from the kernel's stamp of the arrival, whatever held the
// prober up after it.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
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
        EXPECT_WITHIN(hi, latest(1500, 500)) << out;
        EXPECT_LT(hi, 3500) << out; // not the 3 s stop
        if (c.args[1] != "-f") {
            EXPECT_EQ(firsttime(out), lo) << out;
        }
    }
}

namespace {

// Microseconds of a -u figure ("12.500", "-0.300").
long long micros(const std::string &figure)
{
    long long whole = 0, part = 0;
    const bool negative = !figure.empty() && figure[0] == '-';
    if (std::sscanf(figure.c_str() + negative, "%lld.%3lld", &whole, &part) != 2)
        return -1000000000;
    return (negative ? -1 : 1) * (whole * 1000 + part);
}

// The -u figure of text after "key" up to the next blank or slash.
std::string figure(const std::string &text, const std::string &key)
{
    const std::size_t at = text.find(key);
    if (at == std::string::npos)
        return "";
    const std::size_t from = at + key.size();
    return text.substr(from, text.find_first_of(" /", from) - from);
}

} // namespace

// -u: the peer answers request 0 300 us and request 1 12.5 ms after it was
// sent (by the send time it carries, on the same monotonic clock); each
// line shows its trip to the microsecond, no shorter than the delay, and
// the summary's figures are those of the two lines: their minimum, their
// average and maximum, and (of two) half their distance as the deviation.
TEST(PingArrival, MicrosecondsOfCraftedDelays)
{
    REQUIRE_ROOT();
    for (bool six : {false, true}) {
        SCOPED_TRACE(six ? "IPv6" : "IPv4");
        Script script = [six](Peer &p, const Packet &in) {
            if (six ? !isrequest6(in) : !isrequest(in))
                return;
            const int seq = six ? icmp6ne16(in.ip, 6) : reqseq(in);
            std::int32_t sec, usec;
            const auto m = six ? icmp6of(in.ip) : icmpof(in.ip);
            std::memcpy(&sec, m.data() + 8, 4);
            std::memcpy(&usec, m.data() + 12, 4);
            const long long sent = sec * 1000000LL + usec;
            writeat(p, six ? echoreply6(in) : echoreply(in), sent + (seq == 0 ? 300 : 12500));
        };
        std::vector<std::string> args = {"-u", "-n", "-c", "2", six ? "2001:db8::2" : "192.0.2.2"};
        Outcome r = six ? pingpeer6(args, script, RUN_MS) : pingpeer(args, script, RUN_MS);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_EQ(r.peer.trouble, "");
        EXPECT_EQ(r.end.status, 0) << r.end.err;
        const auto ls = lines(r.end.out);
        ASSERT_EQ(ls.size(), 7u) << r.end.out;
        const long long a = micros(figure(ls[1], " time=")), b = micros(figure(ls[2], " time="));
        // Never shorter than the delay; longer by as much as the peer's
        // thread woke late on a busy machine.
        EXPECT_GE(a, 300) << ls[1];
        EXPECT_WITHIN((a - 300) / 1000.0, latest(50)) << ls[1];
        EXPECT_GE(b, 12500) << ls[2];
        EXPECT_WITHIN((b - 12500) / 1000.0, latest(50)) << ls[2];
        EXPECT_TRUE(contains(ls[1], " ms") && contains(ls[1], "icmp_seq=0 ttl=64 time=")) << ls[1];
        auto ms = [](long long us) {
            char t[32];
            std::snprintf(t, sizeof t, "%lld.%03lld", us / 1000, us % 1000);
            return std::string(t);
        };
        // A peer thread that woke late for the first reply can make it the
        // longer one.
        const long long lo = std::min(a, b), hi = std::max(a, b);
        EXPECT_EQ(ls[6], "round-trip min/avg/max/stddev = " + ms(lo) + "/" + ms((lo + hi) / 2) + "/" + ms(hi) + "/" +
                             ms((hi - lo) / 2) + " ms");
    }
}

// -D: every line of a datagram starts with the wall-clock time of its
// arrival, which lies between the peer's readings of the wall clock just
// before and just after it wrote the datagram; the banner and the summary
// have none. Another message's line (-v) has it too. (The first datagram
// waits 100 ms: a kernel where no socket asked for stamps before starts
// stamping arrivals a moment after the prober asks, and until then stamps
// a datagram when it is taken.)
TEST(PingArrival, TimestampsMatchThePeersClock)
{
    REQUIRE_ROOT();
    auto written = std::make_shared<std::vector<Written>>();
    Script script = [written](Peer &p, const Packet &in) {
        if (!isrequest(in))
            return;
        if (reqseq(in) == 0)
            written->push_back(writeat(p, icmperror(in.ip, 11, 0), requsent(in) + 100000));
        written->push_back(writeat(p, echoreply(in), requsent(in) + 102000));
    };
    Outcome r = pingpeer({"-D", "-v", "-n", "-c", "2", "192.0.2.2"}, script, RUN_MS);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    const auto ls = lines(r.end.out);
    ASSERT_EQ(written->size(), 3u);
    std::vector<long long> stamps;
    for (const std::string &l : ls) {
        long long sec = 0, usec = 0;
        int used = 0;
        char again[40] = "";
        if (std::sscanf(l.c_str(), "[%lld.%6lld] %n", &sec, &usec, &used) == 2 &&
            std::snprintf(again, sizeof again, "[%lld.%06lld] ", sec, usec) == used && l.rfind(again, 0) == 0)
            stamps.push_back(sec * 1000000 + usec);
        else
            EXPECT_TRUE(l.empty() || l.rfind("PING ", 0) == 0 || l.rfind("--- ", 0) == 0 ||
                        l.rfind("2 packets", 0) == 0 || l.rfind("round-trip", 0) == 0 || l.rfind("Vr ", 0) == 0 ||
                        l.rfind(" 4 ", 0) == 0 || l.rfind("ICMP: ", 0) == 0)
                << "a line without its time: " << l;
    }
    ASSERT_EQ(stamps.size(), 3u) << r.end.out;
    EXPECT_TRUE(contains(r.end.out, "] 36 bytes from 192.0.2.2: Time to live exceeded\n")) << r.end.out;
    EXPECT_TRUE(contains(r.end.out, "] 64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=")) << r.end.out;
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_GE(stamps[k], (*written)[k].before) << k;
        EXPECT_WITHIN((stamps[k] - (*written)[k].after) / 1000.0, latest(1)) << k;
    }
}

// -a: a BEL at the start of each reply line that is not a duplicate (after
// -D's time), on no other line, and none in a flood.
TEST(PingArrival, BellOnEachNewReply)
{
    REQUIRE_ROOT();
    Script script = [](Peer &p, const Packet &in) {
        if (!isrequest(in))
            return;
        p.send(echoreply(in));
        p.send(echoreply(in), 5);
        if (reqseq(in) == 0)
            p.send(icmperror(in.ip, 11, 0), 10);
    };
    Outcome r = pingpeer({"-a", "-v", "-n", "-c", "2", "192.0.2.2"}, script, RUN_MS);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    std::size_t bells = 0;
    for (const std::string &l : lines(r.end.out)) {
        const bool reply = contains(l, " icmp_seq=") && !contains(l, "(DUP!)");
        EXPECT_EQ(l.find('\a'), reply ? 0u : std::string::npos) << l;
        bells += reply;
    }
    EXPECT_EQ(bells, 2u) << r.end.out;

    r = pingpeer({"-a", "-D", "-n", "-c", "1", "192.0.2.2"}, answer, RUN_MS);
    ASSERT_TRUE(r.made) << r.why;
    const auto ls = lines(r.end.out);
    ASSERT_GE(ls.size(), 2u) << r.end.out;
    EXPECT_EQ(ls[1].substr(ls[1].find("] ") + 2, 14), "\a64 bytes from") << ls[1];

    r = pingpeer({"-a", "-f", "-n", "-c", "3", "192.0.2.2"}, answer, RUN_MS);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    EXPECT_EQ(r.end.out.find('\a'), std::string::npos) << r.end.out;
}
