// The prober's Echo Requests on the wire and their pacing, end to end: the
// real program sends to 192.0.2.2, behind the scripted peer's TUN device,
// each test in a network namespace of its own.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"

namespace {

// What flood mode wrote between the banner and the summary: its marks.
std::string floodmarks(const std::string &out)
{
    std::size_t from = out.find('\n');
    std::size_t to = out.find("\n--- ");
    if (from == std::string::npos || to == std::string::npos || to < from)
        return out;
    return out.substr(from + 1, to - from - 1);
}

// Byte expected at data offset k (8 and on) of every request.
using Payload = std::function<std::uint8_t(std::size_t k)>;

std::uint8_t counting(std::size_t k) { return static_cast<std::uint8_t>(k); }

// Checks one request against the layout the prober must send: header,
// checksum, identifier, sequence number, send time and payload.
void checkrequest(const Packet &q, pid_t pid, int seq, int datalen, const Payload &data)
{
    SCOPED_TRACE("request with sequence number " + std::to_string(seq));
    ASSERT_TRUE(isrequest(q));
    EXPECT_EQ(ipdst(q.ip), NET_PEER);
    EXPECT_EQ(ipsrc(q.ip), NET_LOCAL);
    auto m = icmpof(q.ip);
    ASSERT_EQ(m.size(), 8u + static_cast<std::size_t>(datalen));
    EXPECT_EQ(m[0], 8);
    EXPECT_EQ(m[1], 0);
    EXPECT_EQ(onessum(m), 0xffff) << "checksum " << std::hex << (m[2] << 8 | m[3]);
    EXPECT_EQ(reqident(q), pid & 0xffff);
    EXPECT_EQ(m[4], pid & 0xff) << "the identifier goes out low byte first";
    EXPECT_EQ(reqseq(q), seq);
    EXPECT_EQ(m[6], seq & 0xff);
    if (datalen < 8) {
        for (int k = 0; k < datalen; ++k)
            EXPECT_EQ(m[8 + static_cast<std::size_t>(k)], 0) << "data offset " << k;
        return;
    }
    std::int32_t sec;
    std::int32_t usec;
    std::memcpy(&sec, m.data() + 8, 4);
    std::memcpy(&usec, m.data() + 12, 4);
    EXPECT_GE(usec, 0);
    EXPECT_LT(usec, 1000000);
    // The monotonic clock, which the peer's arrival time q.ms reads too.
    long long sent = sec * 1000LL + usec / 1000;
    EXPECT_LE(sent, q.ms + 1) << "send time after the peer read the request";
    EXPECT_WITHIN(q.ms - sent, latest(2000)) << "send time far from the monotonic clock";
    for (std::size_t k = 8; k < static_cast<std::size_t>(datalen); ++k)
        if (m[8 + k] != data(k)) {
            ADD_FAILURE() << "data offset " << k << " holds 0x" << std::hex << int{m[8 + k]} << ", not 0x"
                          << int{data(k)};
            break;
        }
}

// Every request layout the options can give, two requests each (-l 1: one
// preloaded, one from the first pacing step, both at once). -s 7 carries no
// send time and only zero data; -s 301 has an odd length with a non-zero
// last byte (the checksum's padding shows) and a counting pattern that
// wraps past 255.
TEST(PingRequest, LayoutOnTheWire)
{
    REQUIRE_ROOT();
    const auto abc = [](std::size_t k) -> std::uint8_t { return (k - 8) % 2 ? 0x0c : 0xab; };
    // A 3-byte pattern fills 21817 whole copies of the 65452-byte area: the
    // area's last byte, the last byte of the largest request, stays zero.
    const auto abcdef = [](std::size_t k) -> std::uint8_t {
        static const std::uint8_t pat[3] = {0xab, 0xcd, 0xef};
        return k == 65459 ? 0 : pat[(k - 8) % 3];
    };
    struct Case {
        std::vector<std::string> args;
        int datalen;
        Payload data;
        const char *first;   // the first lines of standard output
    };
    const Case cases[] = {
        {{}, 56, counting, "PING 192.0.2.2 (192.0.2.2): 56 data bytes\n"},
        {{"-s", "7"}, 7, counting, "PING 192.0.2.2 (192.0.2.2): 7 data bytes\n"},
        {{"-s", "8"}, 8, counting, "PING 192.0.2.2 (192.0.2.2): 8 data bytes\n"},
        {{"-s", "301"}, 301, counting, "PING 192.0.2.2 (192.0.2.2): 301 data bytes\n"},
        {{"-s", "65460"}, 65460, counting, "PING 192.0.2.2 (192.0.2.2): 65460 data bytes\n"},
        {{"-p", "abc"}, 56, abc, "PATTERN: 0xab0c\nPING 192.0.2.2 (192.0.2.2): 56 data bytes\n"},
        {{"-s", "65460", "-p", "ABCDEF"}, 65460, abcdef,
         "PATTERN: 0xabcdef\nPING 192.0.2.2 (192.0.2.2): 65460 data bytes\n"},
    };
    for (const auto &c : cases) {
        std::string name;
        for (const auto &a : c.args)
            name += a + " ";
        SCOPED_TRACE("ping " + name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-l", "1", "192.0.2.2"});
        Outcome r = pingpeer(args, interruptafter(2, 200), 15000);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_EQ(r.peer.trouble, "");
        EXPECT_FALSE(r.end.timedout);
        EXPECT_EQ(r.end.status, 1) << r.end.err; // nothing answered
        EXPECT_EQ(r.end.err, "");
        EXPECT_EQ(r.end.out.substr(0, std::strlen(c.first)), c.first);
        auto q = r.peer.requests();
        ASSERT_EQ(q.size(), 2u) << r.end.out;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(iphl(q[static_cast<std::size_t>(i)].ip), 20);
            checkrequest(q[static_cast<std::size_t>(i)], r.pid, i, c.datalen, c.data);
        }
    }
}

// Under -R the prober sets the 40-byte record-route block (type 7, length
// 39, pointer 4, nine empty slots, an end-of-list byte) on its socket. The
// kernel records the outgoing address in the first slot as it sends, so on
// the wire the pointer is 8 and the first slot holds 192.0.2.1; everything
// else is as given.
TEST(PingRequest, RecordRouteBlock)
{
    REQUIRE_ROOT();
    SKIP_EMULATED(PING_BIN, IP_OPTIONS_EMULATED);
    Outcome r = pingpeer({"-R", "192.0.2.2"}, interruptafter(2, 100), 15000);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 1) << r.end.err; // nothing answered
    auto q = r.peer.requests();
    ASSERT_EQ(q.size(), 2u) << r.end.out << r.end.err;
    Bytes block(40, 0);
    const std::uint8_t head[] = {7, 39, 8, 192, 0, 2, 1};
    std::copy(std::begin(head), std::end(head), block.begin());
    for (std::size_t i = 0; i < q.size(); ++i) {
        EXPECT_EQ(iphl(q[i].ip), 60);
        auto o = ipopts(q[i].ip);
        EXPECT_EQ(Bytes(o.begin(), o.end()), block);
        checkrequest(q[i], r.pid, static_cast<int>(i), 56, counting);
    }
}

// Preload: the burst goes out at once, one more request follows at once
// from the first pacing step, and only then does the interval pacing start
// (or, once the count is spent, by the burst too, nothing more is sent).
TEST(PingRequest, PreloadBurst)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        std::size_t atonce;   // requests sent back to back
        std::size_t total;    // requests before the interrupt
        int wait;             // ms from the last of them to the interrupt
        const char *counts;   // the summary's counts line
    };
    const Case cases[] = {
        // -c 2 limits the burst too: two requests, then the final wait,
        // cut short here by the interrupt 1.5 s after the second.
        {{"-l", "5", "-c", "2"}, 2, 2, 1500, "2 packets transmitted, 0 packets received, 100% packet loss\n"},
        // Without -c: three in the burst, a fourth at once, then one a second.
        {{"-l", "3"}, 4, 6, 400, "6 packets transmitted, 0 packets received, 100% packet loss\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("ping " + c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = c.args;
        args.push_back("192.0.2.2");
        Outcome r = pingpeer(args, interruptafter(c.total, c.wait), 20000);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_EQ(r.end.status, 1) << r.end.err; // nothing answered
        auto q = r.peer.requests();
        ASSERT_EQ(q.size(), c.total) << r.end.out;
        for (std::size_t i = 0; i < q.size(); ++i)
            EXPECT_EQ(reqseq(q[i]), static_cast<int>(i));
        // Timed by the requests' own send times, not by when the peer got
        // to read them.
        EXPECT_WITHIN(reqsent(q[c.atonce - 1]) - reqsent(q[0]), latest(500)) << "the burst is not sent at once";
        for (std::size_t i = c.atonce; i < q.size(); ++i) {
            long long gap = reqsent(q[i]) - reqsent(q[i - 1]);
            EXPECT_WITHIN(gap, earliest(1000, 300)) << "request " << i << " came too soon after the one before";
            EXPECT_WITHIN(gap, latest(800, 1000)) << "request " << i;
        }
        EXPECT_NE(r.end.out.find(c.counts), std::string::npos) << r.end.out;
    }
}

// Normal mode: one request per interval, the first at once.
TEST(PingRequest, IntervalPacing)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        std::size_t n;
        long long gap;  // ms between two requests
    };
    const Case cases[] = {
        {{"-c", "3"}, 3, 1000},
        {{"-c", "2", "-i", "2"}, 2, 2000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("interval " + std::to_string(c.gap) + " ms");
        std::vector<std::string> args = c.args;
        args.push_back("192.0.2.2");
        Outcome r = pingpeer(args, answer, 20000);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_FALSE(r.end.timedout);
        EXPECT_EQ(r.end.status, 0) << r.end.err;
        auto q = r.peer.requests();
        ASSERT_EQ(q.size(), c.n) << r.end.out;
        for (std::size_t i = 0; i < q.size(); ++i) {
            EXPECT_EQ(reqseq(q[i]), static_cast<int>(i));
            EXPECT_EQ(reqident(q[i]), r.pid & 0xffff);
        }
        for (std::size_t i = 1; i < q.size(); ++i) {
            long long gap = reqsent(q[i]) - reqsent(q[i - 1]); // as the prober sent them
            EXPECT_WITHIN(gap, earliest(c.gap, 300)) << "request " << i;
            EXPECT_WITHIN(gap, latest(800, c.gap)) << "request " << i;
        }
    }
}

// Flood mode without replies: a request per 10 ms wait, one "." each.
TEST(PingRequest, FloodWithoutRepliesPacesAt10ms)
{
    REQUIRE_ROOT();
    Script script = [](Peer &p, const Packet &in) {
        if (isrequest(in) && p.signalled.empty() && p.queue.empty())
            p.signal(SIGINT, 1000);
    };
    Outcome r = pingpeer({"-f", "192.0.2.2"}, script, 15000);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 1) << r.end.err; // nothing answered
    auto q = r.peer.requests();
    ASSERT_GE(q.size(), 10u) << r.end.out;
    // By the requests' own send times; a loaded machine wakes the prober
    // late now and then.
    double avg = static_cast<double>(reqsent(q.back()) - reqsent(q.front())) / static_cast<double>(q.size() - 1);
    EXPECT_GE(avg, 9.0) << q.size() << " requests: the loop does not wait 10 ms for a reply";
    EXPECT_WITHIN(avg, latest(30, 10)) << q.size() << " requests";
    for (std::size_t i = 0; i < q.size(); ++i)
        EXPECT_EQ(reqseq(q[i]), static_cast<int>(i));
    EXPECT_EQ(floodmarks(r.end.out), std::string(q.size(), '.')) << r.end.out;
    std::string counts = std::to_string(q.size()) + " packets transmitted, 0 packets received, 100% packet loss\n";
    EXPECT_NE(r.end.out.find(counts), std::string::npos) << r.end.out;
}

// Flood mode with a peer that answers at once: the next request follows
// each reply without the 10 ms wait, so 100 exchanges take far less than
// the second that 100 unanswered requests would. Timed by the requests'
// own send times: a loop that waits out the 10 ms whatever came sends none
// sooner than that after the one before, however fast the machine; one
// that follows the replies sends most of them sooner even on a slow
// machine, where a round trip takes a few milliseconds.
TEST(PingRequest, FloodWithRepliesFollowsThem)
{
    REQUIRE_ROOT();
    Outcome r = pingpeer({"-f", "-c", "100", "192.0.2.2"}, answer, 15000);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_FALSE(r.end.timedout);
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    auto q = r.peer.requests();
    ASSERT_GE(q.size(), 100u);
    std::vector<long long> sent;
    for (std::size_t i = 0; i < 100; ++i) {
        sent.push_back(reqsent(q[i]));
        ASSERT_GE(sent.back(), 0) << "request " << i << " carries no send time";
    }
    std::string gaps;
    std::size_t sooner = 0;
    for (std::size_t i = 1; i < sent.size(); ++i) {
        gaps += ' ';
        gaps += std::to_string(sent[i] - sent[i - 1]);
        sooner += sent[i] - sent[i - 1] < 10;
    }
    EXPECT_WITHIN(sooner, fewest(50)) << "requests sent sooner than the 10 ms wait after the one before; the gaps in ms:"
                                    << gaps;
    EXPECT_WITHIN(sent[99] - sent[0], latest(600)) << "100 answered requests took as long as unanswered ones";
    std::string marks = floodmarks(r.end.out);
    EXPECT_EQ(count(marks, "."), q.size()) << r.end.out;
    EXPECT_EQ(count(marks, "\b"), 100u) << r.end.out;
    EXPECT_EQ(count(marks, ".") + count(marks, "\b"), marks.size()) << r.end.out;
    std::string counts = std::to_string(q.size()) + " packets transmitted, 100 packets received, ";
    EXPECT_NE(r.end.out.find(counts), std::string::npos) << r.end.out;
}

// The banner names the target as typed when it is a dotted address, or by
// its official name, cut to 63 characters, when it was looked up.
TEST(PingRequest, BannerForms)
{
    REQUIRE_ROOT();
    {
        SCOPED_TRACE("ping 127.1");
        Ended e;
        std::string why;
        ASSERT_TRUE(innetns([&] {
            Child c = spawn({PING_BIN, "-c", "1", "127.1"});
            e = reap(c, 15000);
        }, &why)) << why;
        EXPECT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(e.out.rfind("PING 127.1 (127.0.0.1): 56 data bytes\n", 0), 0u) << e.out;
        EXPECT_NE(e.out.find("\n--- 127.1 ping statistics ---\n"), std::string::npos) << e.out;
    }
    const std::string longname = "a-rather-long-official-host-name-for-the-peer.behind-the-tun.example";
    ASSERT_GT(longname.size(), 63u);
    const std::string hosts = "192.0.2.2 peer.example peer\n"
                              "192.0.2.3 " + longname + " longpeer\n";
    struct Case {
        const char *operand;
        std::string name;   // as the banner and the summary show it
        std::uint32_t addr;
    };
    const Case cases[] = {
        {"peer", "peer.example", NET_PEER},
        {"longpeer", longname.substr(0, 63), NET_PEER + 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("ping ") + c.operand);
        Outcome r = pingpeer({"-c", "1", c.operand}, answer, 15000, hosts.c_str());
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_EQ(r.end.status, 0) << r.end.err;
        std::string banner = "PING " + c.name + " (" + dotted(c.addr) + "): 56 data bytes\n";
        EXPECT_EQ(r.end.out.rfind(banner, 0), 0u) << r.end.out;
        EXPECT_NE(r.end.out.find("\n--- " + c.name + " ping statistics ---\n"), std::string::npos) << r.end.out;
        auto q = r.peer.requests();
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(ipdst(q[0].ip), c.addr);
    }
}

} // namespace
