// Replies and the summary, end to end: the real prober against the scripted
// peer behind a TUN device, each test in a namespace of its own.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "netlab.h"
#include "peer.h"

namespace {

// One reply line as printed, taken apart.
struct Line {
    bool ok = false;
    std::string from;
    int seq = -1;
    int ttl = -1;
    long time = -1;
    bool dup = false;
};

// Parsed with sscanf and checked by printing it again: the line must be
// exactly the canonical form. (No std::regex: GCC 12 warns inside it in
// the sanitized build.)
Line replyline(const std::string &s)
{
    Line l;
    char from[16] = "";
    int used = 0;
    if (std::sscanf(s.c_str(), "64 bytes from %15[0-9.]: icmp_seq=%d ttl=%d time=%ld ms%n", from, &l.seq, &l.ttl,
                    &l.time, &used) != 4)
        return Line{};
    std::string rest = s.substr(static_cast<std::size_t>(used));
    l.dup = rest == " (DUP!)";
    l.from = from;
    std::string again = "64 bytes from " + l.from + ": icmp_seq=" + std::to_string(l.seq) +
                        " ttl=" + std::to_string(l.ttl) + " time=" + std::to_string(l.time) + " ms" +
                        (l.dup ? " (DUP!)" : "");
    l.ok = again == s;
    return l;
}

// The round-trip line that the printed times give: every timed reply,
// duplicates included, enters the minimum, maximum and average.
std::string roundtrip(const std::vector<Line> &ls)
{
    long lo = ls.at(0).time, hi = ls.at(0).time, sum = 0;
    for (const auto &l : ls) {
        lo = std::min(lo, l.time);
        hi = std::max(hi, l.time);
        sum += l.time;
    }
    return "round-trip min/avg/max = " + std::to_string(lo) + "/" + std::to_string(sum / static_cast<long>(ls.size())) +
           "/" + std::to_string(hi) + " ms";
}

// The output of a -c 3 run in which each request got one reply from host:
// the banner, three reply lines in sequence order (each also handed to
// more), and the summary with 0% loss and the round-trip line those
// replies give.
void expectthree(const std::string &out, const std::string &host,
                 const std::function<void(std::size_t, const Line &)> &more)
{
    auto ls = lines(out);
    ASSERT_EQ(ls.size(), 8u) << out;
    EXPECT_EQ(ls[0], "PING " + host + " (" + host + "): 56 data bytes");
    std::vector<Line> replies;
    for (std::size_t k = 0; k < 3; ++k) {
        Line l = replyline(ls[1 + k]);
        ASSERT_TRUE(l.ok) << "not a reply line: " << ls[1 + k];
        EXPECT_EQ(l.from, host);
        EXPECT_EQ(l.seq, static_cast<int>(k));
        EXPECT_FALSE(l.dup);
        more(k, l);
        replies.push_back(l);
    }
    EXPECT_EQ(ls[4], "");
    EXPECT_EQ(ls[5], "--- " + host + " ping statistics ---");
    EXPECT_EQ(ls[6], "3 packets transmitted, 3 packets received, 0% packet loss");
    EXPECT_EQ(ls[7], roundtrip(replies));
}

std::string hex(int v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

// The peer itself: what it injects passes the kernel's input checks (header
// checksum, lengths, IP options) and reaches a raw ICMP socket whole, and
// what the kernel routes to 192.0.2.0/24 is read back from the device.
TEST(PingReply, PeerDatagramsReachARawSocket)
{
    REQUIRE_ROOT();
    std::string why;
    ASSERT_TRUE(innetns([&] {
        int tun = opentun(&why);
        ASSERT_GE(tun, 0) << why;
        int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        ASSERT_GE(raw, 0) << std::strerror(errno);
        timeval tv{2, 0};
        setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

        // An Echo Request from 192.0.2.2, which the kernel answers back
        // through the device, and an Echo Reply with options and a foreign
        // source address.
        const std::uint8_t body[] = {0x34, 0x12, 0x07, 0x00, 'a', 'b', 'c', 'd', 'e'};
        Bytes req = ipv4(NET_PEER, NET_LOCAL, IPPROTO_ICMP, icmpmsg(8, 0, body));
        const std::uint8_t opts[] = {0x01, 0x94, 0x04, 0x00, 0x00};
        Bytes rep = ipv4(addr4("198.51.100.7"), NET_LOCAL, IPPROTO_ICMP, icmpmsg(0, 0, body), 33, opts);
        ASSERT_EQ(rep.size(), 20u + 8 + 4 + 9);
        EXPECT_EQ(onessum(std::span<const std::uint8_t>(rep).first(28)), 0xffff);
        EXPECT_EQ(onessum(icmpof(rep)), 0xffff);

        Peer p(tun);
        p.send(req);
        p.send(rep, 50);
        Child none;
        serve(p, none, nullptr, 400);
        EXPECT_EQ(p.trouble, "");

        // The raw socket sees the request, then the reply (the kernel's own
        // answer goes out, not in).
        std::uint8_t buf[256];
        ssize_t n = recv(raw, buf, sizeof buf, 0);
        ASSERT_EQ(n, static_cast<ssize_t>(req.size()));
        EXPECT_EQ(Bytes(buf, buf + n), req);
        n = recv(raw, buf, sizeof buf, 0);
        ASSERT_EQ(n, static_cast<ssize_t>(rep.size()));
        Bytes seen(buf, buf + n);
        EXPECT_EQ(ipttl(seen), 33);
        EXPECT_EQ(ipsrc(seen), addr4("198.51.100.7"));
        EXPECT_EQ(Bytes(ipopts(seen).begin(), ipopts(seen).end()), Bytes({0x01, 0x94, 0x04, 0x00, 0, 0, 0, 0}));
        EXPECT_EQ(Bytes(icmpof(seen).begin(), icmpof(seen).end()), Bytes(icmpof(rep).begin(), icmpof(rep).end()));

        ASSERT_EQ(p.got.size(), 1u);
        const Bytes &out = p.got[0].ip;
        EXPECT_EQ(ipsrc(out), NET_LOCAL);
        EXPECT_EQ(ipdst(out), NET_PEER);
        ASSERT_EQ(icmpof(out).size(), 13u);
        EXPECT_EQ(icmpof(out)[0], 0);
        EXPECT_EQ(icmpne16(out, 4), 0x1234);
        EXPECT_EQ(icmpne16(out, 6), 7);
        close(raw);
        close(tun);
    }, &why)) << why;
}

// A run with three replies, each after its own delay and with its own TTL,
// every one of them preceded by an Echo Reply carrying another identifier
// (which changes nothing and prints nothing). The run ends with the third
// reply, before the final wait.
TEST(PingReply, NormalRunAndSummary)
{
    REQUIRE_ROOT();
    const int delay[] = {40, 150, 80};
    const int ttl[] = {64, 47, 255};
    Script script = [&](Peer &p, const Packet &in) {
        if (!isrequest(in) || reqseq(in) < 0 || reqseq(in) > 2)
            return;
        auto k = static_cast<std::size_t>(reqseq(in));
        Echo other;
        other.ident = reqident(in) ^ 0x8001;
        p.send(echoreply(in, other));
        Echo how;
        how.ttl = ttl[k];
        p.send(echoreply(in, how), delay[k]);
    };
    Outcome r = pingpeer({"-c", "3", "192.0.2.2"}, script, 20000);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.peer.trouble, "");
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    EXPECT_EQ(r.end.err, "");
    auto q = r.peer.requests();
    ASSERT_EQ(q.size(), 3u) << r.end.out;
    EXPECT_WITHIN(r.stopped - q[2].ms, latest(700, delay[2])) << "the run did not end with the third reply";

    expectthree(r.end.out, "192.0.2.2", [&](std::size_t k, const Line &l) {
        EXPECT_EQ(l.ttl, ttl[k]);
        EXPECT_GE(l.time, delay[k]);
        EXPECT_WITHIN(l.time, latest(700, delay[k]));
    });
    EXPECT_EQ(r.end.out.back(), '\n');
}

// A second reply to the same request, here with another TTL, is shown with
// " (DUP!)", counted apart and timed like any other. A reply with our
// identifier from another address is not counted, and without -v not shown.
TEST(PingReply, DuplicateReply)
{
    REQUIRE_ROOT();
    Script script = [](Peer &p, const Packet &in) {
        if (!isrequest(in))
            return;
        Echo elsewhere;
        elsewhere.src = addr4("198.51.100.7");
        p.send(echoreply(in, elsewhere));
        p.send(echoreply(in), 5);
        if (reqseq(in) == 0) {
            Echo how;
            how.ttl = 50;
            p.send(echoreply(in, how), 30);
        }
    };
    Outcome r = pingpeer({"-c", "2", "192.0.2.2"}, script, 20000);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    EXPECT_EQ(r.peer.requests().size(), 2u);
    auto ls = lines(r.end.out);
    ASSERT_EQ(ls.size(), 8u) << r.end.out;
    std::vector<Line> replies;
    for (std::size_t i = 1; i <= 3; ++i) {
        replies.push_back(replyline(ls[i]));
        ASSERT_TRUE(replies.back().ok) << "not a reply line: " << ls[i];
        EXPECT_EQ(replies.back().from, "192.0.2.2");
    }
    EXPECT_EQ(replies[0].seq, 0);
    EXPECT_FALSE(replies[0].dup);
    EXPECT_EQ(replies[1].seq, 0);
    EXPECT_EQ(replies[1].ttl, 50);
    EXPECT_GE(replies[1].time, 30);
    EXPECT_TRUE(replies[1].dup);
    EXPECT_EQ(replies[2].seq, 1);
    EXPECT_FALSE(replies[2].dup);
    EXPECT_EQ(ls[6], "2 packets transmitted, 2 packets received, +1 duplicates, 0% packet loss");
    EXPECT_EQ(ls[7], roundtrip(replies));
}

// Two probers with one identifier (each the first process of a pid
// namespace of its own, so both are pid 1) in one network namespace, one
// toward a live host, the other toward an address nobody answers: each
// sees the other's replies, and only the live host's prober counts them.
TEST(PingReply, TwinIdentifierCountsOnlyItsTarget)
{
    REQUIRE_ROOT();
    std::string why;
    ASSERT_TRUE(innetns([&] {
        const int tun = opentun(&why);
        ASSERT_GE(tun, 0) << why;
        Peer p(tun);
        Child silent = spawnpid1({PING_BIN, "-q", "-w", "3", "-c", "1", "192.0.2.3"});
        Child live = spawnpid1({PING_BIN, "-n", "-c", "3", "192.0.2.2"});
        const Script answerlive = [](Peer &q, const Packet &in) {
            if (isrequest(in) && ipdst(in.ip) == NET_PEER)
                q.send(echoreply(in));
        };
        const Ended l = serve(p, live, answerlive, 15000);
        // The silent twin may still send after the live one has ended (a
        // slow start under emulation): its requests are read to its end.
        const Ended s = serve(p, silent, answerlive, 8000);
        close(tun);
        EXPECT_EQ(p.trouble, "");
        std::vector<int> idents[2];
        for (const Packet &q : p.requests())
            idents[ipdst(q.ip) == NET_PEER].push_back(reqident(q));
        ASSERT_FALSE(idents[0].empty());
        ASSERT_EQ(idents[1].size(), 3u);
        EXPECT_EQ(idents[0][0], idents[1][0]) << "the twins' identifiers differ: the test shows nothing";
        EXPECT_EQ(l.status, 0) << l.err;
        EXPECT_NE(l.out.find("3 packets transmitted, 3 packets received, 0% packet loss\n"), std::string::npos) << l.out;
        EXPECT_FALSE(s.timedout);
        EXPECT_EQ(s.status, 1) << s.out << s.err;
        EXPECT_EQ(s.out, "PING 192.0.2.3 (192.0.2.3): 56 data bytes\n\n--- 192.0.2.3 ping statistics ---\n" +
                             std::to_string(idents[0].size()) + " packets transmitted, 0 packets received, 100% packet loss\n");
    }, &why)) << why;
}

// A reply whose payload differs from what was sent still counts; the first
// difference is reported with the data that came back, a later one is not.
TEST(PingReply, DamagedPayload)
{
    REQUIRE_ROOT();
    auto sent = std::make_shared<Bytes>();
    Script script = [sent](Peer &p, const Packet &in) {
        if (!isrequest(in))
            return;
        Bytes rep = echoreply(in);
        std::size_t at = static_cast<std::size_t>(iphl(rep)) + 8;   // data offset 0
        rep[at + 20] = 0x00;   // was 0x14
        rep[at + 30] = 0xff;   // was 0x1e: not reported
        fixicmp(rep);
        *sent = Bytes(rep.begin() + static_cast<std::ptrdiff_t>(at), rep.end());
        p.send(rep);
    };
    Outcome r = pingpeer({"-c", "1", "192.0.2.2"}, script, 20000);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    ASSERT_EQ(sent->size(), 56u);

    // The dump lists the received data from data offset 8 or from 0 (the
    // choice is the prober's), 32 bytes to a line.
    auto dump = [&](std::size_t from) {
        std::string d;
        for (std::size_t i = from; i < sent->size(); ++i) {
            if ((i - from) % 32 == 0)
                d += "\n\t";
            d += hex((*sent)[i]) + " ";
        }
        return d;
    };
    const std::string &out = r.end.out;
    std::size_t nl = out.find('\n');
    std::size_t sum = out.find("\n\n--- 192.0.2.2 ping statistics ---\n");
    ASSERT_NE(nl, std::string::npos) << out;
    ASSERT_NE(sum, std::string::npos) << out;
    std::string reply = out.substr(nl + 1, sum - nl - 1);
    std::size_t report = reply.find("\nwrong data byte #20 should be 0x14 but was 0x0");
    ASSERT_NE(report, std::string::npos) << out;
    Line l = replyline(reply.substr(0, report));
    EXPECT_TRUE(l.ok) << reply;
    std::string rest = reply.substr(report + std::strlen("\nwrong data byte #20 should be 0x14 but was 0x0"));
    EXPECT_TRUE(rest == dump(8) || rest == dump(0)) << "dump:" << rest;
    EXPECT_EQ(count(out, "wrong data byte"), 1u);
    EXPECT_NE(out.find("1 packets transmitted, 1 packets received, 0% packet loss\nround-trip"), std::string::npos)
        << out;
}

// -c 1 with nothing coming back: the final wait is 10 s, then the summary,
// with no round-trip line, and status 1. (The one test of the suite that
// waits 10 s.)
TEST(PingReply, TotalLossWaitsTenSeconds)
{
    REQUIRE_ROOT();
    Outcome r = pingpeer({"-c", "1", "192.0.2.2"}, nullptr, 25000);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_FALSE(r.end.timedout);
    EXPECT_EQ(r.end.status, 1) << r.end.err;
    auto q = r.peer.requests();
    ASSERT_EQ(q.size(), 1u) << r.end.out;
    long long waited = r.stopped - q[0].ms;
    EXPECT_GE(waited, 9500);
    EXPECT_WITHIN(waited, latest(4000, 10000));
    EXPECT_EQ(r.end.out, "PING 192.0.2.2 (192.0.2.2): 56 data bytes\n"
                         "\n--- 192.0.2.2 ping statistics ---\n"
                         "1 packets transmitted, 0 packets received, 100% packet loss\n");
}

// A reply that took 6 s before the last request went: the final wait after
// it is at most 10 s, not twice the longest trip (12 s).
TEST(PingReply, LongTripBoundsTheFinalWait)
{
    REQUIRE_ROOT();
    Script script = [](Peer &p, const Packet &in) {
        if (isrequest(in) && reqseq(in) == 0)
            p.send(echoreply(in), 6000);
    };
    Outcome r = pingpeer({"-c", "2", "-i", "7", "192.0.2.2"}, script, 40000);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_FALSE(r.end.timedout) << "still waiting after 40 s";
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    auto q = r.peer.requests();
    ASSERT_EQ(q.size(), 2u) << r.end.out;
    long long waited = r.stopped - q[1].ms;
    EXPECT_GE(waited, 9500);
    EXPECT_WITHIN(waited, latest(1500, 10000));
    auto ls = lines(r.end.out);
    ASSERT_EQ(ls.size(), 6u) << r.end.out;
    Line l = replyline(ls[1]);
    ASSERT_TRUE(l.ok) << ls[1];
    EXPECT_GE(l.time, 6000);
    EXPECT_WITHIN(l.time, latest(1000, 6000));
    EXPECT_EQ(ls[4], "2 packets transmitted, 1 packets received, 50% packet loss");
}

// Output that cannot be written (standard output on /dev/full) is a failed
// run, in every output mode: the system's text on standard error, status 1.
TEST(PingReply, UnwritableOutputFails)
{
    REQUIRE_ROOT();
    const std::vector<std::string> cases[] = {
        {"-c", "1", "127.0.0.1"},
        {"-q", "-c", "1", "127.0.0.1"},
        {"-f", "-c", "3", "127.0.0.1"},
    };
    std::string why;
    ASSERT_TRUE(innetns([&] {
        for (const auto &args : cases) {
            std::vector<std::string> argv{PING_BIN};
            argv.insert(argv.end(), args.begin(), args.end());
            SCOPED_TRACE(args[0] + " " + args[1]);
            Captured e = capturerun(argv, tofull);
            EXPECT_EQ(e.signal, 0);
            EXPECT_EQ(e.status, 1);
            EXPECT_EQ(e.err, "ping: No space left on device\n");
        }
    }, &why)) << why;
}

// An interrupt ends a run without -c with the summary, once, and status 0;
// a second interrupt sent right after the first changes nothing.
TEST(PingReply, InterruptPrintsSummaryOnce)
{
    REQUIRE_ROOT();
    const std::vector<int> cases[] = {{300}, {300, 302}, {300, 310}};
    for (const auto &after : cases) {
        SCOPED_TRACE(std::to_string(after.size()) + " interrupts");
        Script script = [&](Peer &p, const Packet &in) {
            if (!isrequest(in))
                return;
            p.send(echoreply(in));
            if (reqseq(in) == 2)
                for (int ms : after)
                    p.signal(SIGINT, ms);
        };
        Outcome r = pingpeer({"192.0.2.2"}, script, 20000);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_FALSE(r.end.timedout);
        EXPECT_EQ(r.end.signal, 0) << "ended by signal " << r.end.signal;
        EXPECT_EQ(r.end.status, 0) << r.end.err;
        ASSERT_FALSE(r.peer.signalled.empty());
        EXPECT_WITHIN(r.stopped - r.peer.signalled[0], latest(1000));
        EXPECT_EQ(r.peer.requests().size(), 3u);
        auto ls = lines(r.end.out);
        ASSERT_EQ(ls.size(), 8u) << r.end.out;
        std::vector<Line> replies;
        for (std::size_t i = 1; i <= 3; ++i) {
            replies.push_back(replyline(ls[i]));
            ASSERT_TRUE(replies.back().ok) << "not a reply line: " << ls[i];
            EXPECT_EQ(replies.back().seq, static_cast<int>(i - 1));
        }
        EXPECT_EQ(ls[4], "");
        EXPECT_EQ(ls[5], "--- 192.0.2.2 ping statistics ---");
        EXPECT_EQ(ls[6], "3 packets transmitted, 3 packets received, 0% packet loss");
        EXPECT_EQ(ls[7], roundtrip(replies));
        EXPECT_EQ(count(r.end.out, "ping statistics"), 1u);
    }
}

// A counted flood run against a peer that drops every fifth request sends
// exactly its count of requests, shows the eight replies, and ends after the
// final wait.
TEST(PingReply, FloodSendsItsCount)
{
    REQUIRE_ROOT();
    auto n = std::make_shared<int>(0);
    Script script = [n](Peer &p, const Packet &in) {
        if (isrequest(in) && ++*n % 5 != 0)
            p.send(echoreply(in));
    };
    Outcome r = pingpeer({"-f", "-c", "10", "192.0.2.2"}, script, 20000);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_FALSE(r.end.timedout);
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    auto q = r.peer.requests();
    ASSERT_EQ(q.size(), 10u);
    // The final wait: twice the longest round trip, at least 1 s.
    EXPECT_GE(r.stopped - q[9].ms, 900);
    EXPECT_WITHIN(r.stopped - q[9].ms, latest(3000, 1000));
    const std::string &out = r.end.out;
    std::size_t nl = out.find('\n');
    std::size_t sum = out.find("\n--- 192.0.2.2 ping statistics ---\n");
    ASSERT_NE(nl, std::string::npos) << out;
    ASSERT_NE(sum, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, nl), "PING 192.0.2.2 (192.0.2.2): 56 data bytes");
    std::string marks = out.substr(nl + 1, sum - nl - 1);
    EXPECT_EQ(count(marks, "."), 10u) << out;
    EXPECT_EQ(count(marks, "\b"), 8u) << out;
    EXPECT_EQ(count(marks, ".") + count(marks, "\b"), marks.size()) << "flood mode prints no reply lines";
    auto ls = lines(out.substr(sum + 1));
    ASSERT_EQ(ls.size(), 3u) << out;
    EXPECT_EQ(ls[1], "10 packets transmitted, 8 packets received, 20% packet loss");
    EXPECT_EQ(ls[2].rfind("round-trip min/avg/max = ", 0), 0u) << ls[2];
}

// Against the namespace's own loopback: the raw socket also sees the
// prober's own requests, which are not replies and print nothing.
TEST(PingReply, LoopbackRun)
{
    REQUIRE_ROOT();
    Ended e;
    std::string why;
    ASSERT_TRUE(innetns([&] {
        Child c = spawn({PING_BIN, "-c", "3", "127.0.0.1"});
        e = reap(c, 20000);
    }, &why)) << why;
    EXPECT_FALSE(e.timedout);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.err, "");
    expectthree(e.out, "127.0.0.1", [](std::size_t, const Line &l) { EXPECT_EQ(l.ttl, 64); });
}

} // namespace
