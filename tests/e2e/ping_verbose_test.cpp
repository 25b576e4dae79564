// Verbose diagnostics and the route report, end to end: the real prober
// against the scripted peer behind a TUN device (or against its own
// loopback), each run in a network namespace of its own. The expected text
// is worked out from the bytes the peer sent.
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"

namespace {

constexpr int RUN_MS = 15000;       // a -c 1 run that got no reply ends after 10 s
constexpr int REPLY_DELAY_MS = 100; // the reply follows the message it must come after

const std::string TITLE = "Vr HL TOS  Len   ID Flg  off TTL Pro  cks      Src      Dst Data\n";
const std::string BANNER = "PING 192.0.2.2 (192.0.2.2): 56 data bytes\n";

int be16(const Bytes &b, std::size_t off)
{
    return off + 2 <= b.size() ? (b[off] << 8 | b[off + 1]) : -1;
}

// The value line of the header dump, field by field from the quoted bytes.
std::string valueline(const Bytes &q)
{
    if (q.size() < 20)
        return "(a quote shorter than an IPv4 header)\n";
    char b[256];
    int flg = be16(q, 6);
    std::snprintf(b, sizeof b, " %1x  %1x  %02x %04x %04x   %1x %04x  %02x  %02x %04x %s  %s ", q[0] >> 4,
                  q[0] & 0x0f, q[1], be16(q, 2), be16(q, 4), flg >> 13, flg & 0x1fff, q[8], q[9], be16(q, 10),
                  dotted(ipsrc(q)).c_str(), dotted(ipdst(q)).c_str());
    std::string s = b;
    for (std::size_t i = 20; i < static_cast<std::size_t>(q[0] & 0x0f) * 4 && i < q.size(); ++i) {
        std::snprintf(b, sizeof b, "%02x", q[i]);
        s += b;
    }
    return s + "\n";
}

// The datagram again, with opts as its IP options.
Bytes withopts(const Bytes &d, const Bytes &opts)
{
    auto m = icmpof(d);
    return ipv4(ipsrc(d), ipdst(d), ipproto(d), Bytes(m.begin(), m.end()), ipttl(d), opts);
}

// Round-trip times vary from run to run: each " time=N ms" becomes
// " time=T ms", everything else stays exact. (Written out by hand: GCC 12
// warns inside <regex> in the sanitized build.)
std::string untimed(const std::string &s)
{
    const std::string key = "time=";
    std::string r;
    std::size_t i = 0;
    for (std::size_t t; (t = s.find(key, i)) != std::string::npos;) {
        std::size_t j = t + key.size();
        r += s.substr(i, j - i);
        std::size_t d = j < s.size() && s[j] == '-' ? j + 1 : j;
        std::size_t e = d;
        while (e < s.size() && s[e] >= '0' && s[e] <= '9')
            ++e;
        if (e > d && s.compare(e, 3, " ms") == 0) {
            r += "T";
            j = e;
        }
        i = j;
    }
    return r + s.substr(i);
}

// Runs ping with args in a namespace of its own against the peer, which
// answers through script. The peer's own faults fail the test.
Ended probe(const std::vector<std::string> &args, const Script &script, const char *hosts = nullptr)
{
    Ended e;
    std::string why;
    bool made = innetns([&] {
        std::string tunwhy;
        int tun = opentun(&tunwhy);
        ASSERT_GE(tun, 0) << tunwhy;
        Peer p(tun);
        std::vector<std::string> argv{PING_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        Child c = spawn(argv);
        e = serve(p, c, script, RUN_MS);
        EXPECT_EQ(p.trouble, "");
        EXPECT_FALSE(e.timedout) << "stdout so far:\n" << e.out;
        close(tun);
    }, &why, hosts);
    EXPECT_TRUE(made) << why;
    return e;
}

// ---- ICMP messages other than Echo Replies ----

// A UDP datagram from this host, as a message quotes it.
Bytes udpout(const char *dst, std::uint16_t sport, std::uint16_t dport)
{
    return udp(NET_LOCAL, addr4(dst), sport, dport);
}

struct Diag {
    const char *name;
    Bytes (*make)(const Packet &req); // the message, made when the first request arrives
    const char *line;                 // the line of the message table
    bool quotes;                      // a header dump follows the line
    const char *ports;                // the port line after the dump ("" for none)
};

const Diag DIAGS[] = {
    {"PortUnreachable",
     [](const Packet &) { return icmperror(udpout("198.51.100.7", 53, 40000), 3, 3); },
     "Destination Port Unreachable\n", true, "UDP: from port 53, to port 40000 (decimal)\n"},
    // A quoted header with an option: its bytes stand under Data.
    {"HostUnreachableQuotingOptions",
     [](const Packet &) {
         Bytes u{0x04, 0x00, 0xff, 0xff, 0x00, 0x08, 0x00, 0x00}; // port 1024 -> 65535
         Bytes orig = ipv4(NET_LOCAL, addr4("198.51.100.9"), IPPROTO_UDP, u, 3, Bytes{0x94, 0x04, 0x00, 0x00});
         return icmperror(orig, 3, 1);
     },
     "Destination Host Unreachable\n", true, "UDP: from port 1024, to port 65535 (decimal)\n"},
    {"RedirectHost",
     [](const Packet &) {
         Bytes t(20, 0);
         t[0] = 0x9c, t[1] = 0x41, t[3] = 80; // port 40001 -> 80
         t[12] = 0x50;
         Bytes orig = ipv4(NET_LOCAL, addr4("198.51.100.7"), IPPROTO_TCP, t);
         return icmperror(orig, 5, 1, NET_LOCAL);
     },
     "Redirect Host(New addr: 0xc0000201)\n", true, "TCP: from port 40001, to port 80 (decimal)\n"},
    // From a router on the way, about the prober's own request.
    {"TimeExceededQuotingTheRequest",
     [](const Packet &req) { return icmperror(req.ip, 11, 0, 0, addr4("198.51.100.1")); },
     "Time to live exceeded\n", true, ""},
    {"BadType",
     [](const Packet &) { return ipv4(NET_PEER, NET_LOCAL, IPPROTO_ICMP, icmpmsg(200, 7, Bytes(8, 0))); },
     "Bad ICMP type: 200\n", false, ""},
};

// Test names show the case, not its bytes.
void PrintTo(const Diag &d, std::ostream *os)
{
    *os << d.name;
}

// What pr_pack prints for msg in numeric verbose mode: the start of the
// line, the description, and the newline after the (empty) route report.
std::string described(const Bytes &msg, const Diag &d)
{
    auto icmp = icmpof(msg);
    std::string s = std::to_string(icmp.size()) + " bytes from " + dotted(ipsrc(msg)) + ": " + d.line;
    if (d.quotes)
        s += TITLE + valueline(Bytes(icmp.begin() + 8, icmp.end())) + d.ports;
    return s + "\n";
}

class Message : public testing::TestWithParam<Diag> {};

// Sent while the prober waits for its first reply, the message is described
// on its own lines, before the reply that follows it.
TEST_P(Message, IsDescribedInVerboseMode)
{
    REQUIRE_ROOT();
    const Diag &d = GetParam();
    Bytes sent;
    Ended e = probe({"-v", "-n", "-c", "1", "192.0.2.2"}, [&](Peer &p, const Packet &in) {
        if (!isrequest(in) || !sent.empty())
            return;
        sent = d.make(in);
        p.send(sent);
        p.send(echoreply(in), REPLY_DELAY_MS);
    });
    ASSERT_FALSE(sent.empty()) << "no request reached the peer; stderr:\n" << e.err;
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    std::string want = BANNER + described(sent, d) + "64 bytes from 192.0.2.2: icmp_seq=0 ttl=64 time=T ms\n";
    EXPECT_EQ(untimed(e.out).substr(0, want.size()), want);
}

INSTANTIATE_TEST_SUITE_P(PingVerbose, Message, testing::ValuesIn(DIAGS),
                         [](const testing::TestParamInfo<Diag> &i) { return std::string(i.param.name); });

// A request sent with -t 1 that a router on the way drops: its Time
// Exceeded is described as any other, and the quoted header shows the
// time to live the request left with.
TEST(PingVerbose, TimeExceededOfALowTimeToLive)
{
    REQUIRE_ROOT();
    const Diag d{"TimeExceeded", nullptr, "Time to live exceeded\n", true, ""};
    Bytes sent;
    int ttl = -1;
    Ended e = probe({"-v", "-n", "-t", "1", "-c", "1", "192.0.2.2"}, [&](Peer &p, const Packet &in) {
        if (!isrequest(in) || !sent.empty())
            return;
        ttl = ipttl(in.ip);
        sent = icmperror(in.ip, 11, 0, 0, addr4("198.51.100.1"));
        p.send(sent);
        p.send(echoreply(in), REPLY_DELAY_MS);
    });
    ASSERT_FALSE(sent.empty()) << "no request reached the peer; stderr:\n" << e.err;
    EXPECT_EQ(ttl, 1);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    std::string want = BANNER + described(sent, d) + "64 bytes from 192.0.2.2: icmp_seq=0 ttl=64 time=T ms\n";
    EXPECT_EQ(untimed(e.out).substr(0, want.size()), want);
    EXPECT_NE(want.find(" 01  01 "), std::string::npos) << "the quoted header's TTL and protocol:\n" << want;
}

// Without -v the same messages leave no trace: the reply line follows the
// banner directly.
TEST(PingVerbose, MessagesAreSilentWithoutVerbose)
{
    REQUIRE_ROOT();
    bool sent = false;
    Ended e = probe({"-n", "-c", "1", "192.0.2.2"}, [&](Peer &p, const Packet &in) {
        if (!isrequest(in) || sent)
            return;
        for (const Diag &d : DIAGS)
            p.send(d.make(in));
        p.send(echoreply(in), REPLY_DELAY_MS);
        sent = true;
    });
    ASSERT_TRUE(sent) << "no request reached the peer; stderr:\n" << e.err;
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    std::string want = BANNER + "64 bytes from 192.0.2.2: icmp_seq=0 ttl=64 time=T ms\n\n--- ";
    EXPECT_EQ(untimed(e.out).substr(0, want.size()), want);
}

// ---- Recorded routes ----

// Replies carrying full Record Route options: a new route is listed, a
// repeated one is shortened, a route that differs only in the last byte of
// its last address is listed again and becomes the one repeats are
// measured against. The preload sends all four requests at once.
TEST(PingVerbose, RecordedRouteOfReplies)
{
    REQUIRE_ROOT();
    const Bytes a = fullrr({"198.51.100.1", "198.51.100.2"}); // length 11, pointer 12, End after it
    const Bytes b = fullrr({"198.51.100.1", "198.51.100.3"});
    Ended e = probe({"-n", "-l", "3", "-c", "4", "192.0.2.2"}, [&](Peer &p, const Packet &in) {
        if (!isrequest(in))
            return;
        Echo how;
        how.opts = reqseq(in) < 2 ? a : b;
        p.send(echoreply(in, how));
    });
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    std::string want = BANNER +
                       "64 bytes from 192.0.2.2: icmp_seq=0 ttl=64 time=T ms\nRR: \t198.51.100.1\n\t198.51.100.2\n"
                       "64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=T ms\t(same route)\n"
                       "64 bytes from 192.0.2.2: icmp_seq=2 ttl=64 time=T ms\nRR: \t198.51.100.1\n\t198.51.100.3\n"
                       "64 bytes from 192.0.2.2: icmp_seq=3 ttl=64 time=T ms\t(same route)\n"
                       "\n--- ";
    EXPECT_EQ(untimed(e.out).substr(0, want.size()), want);
}

// -R against the namespace's own loopback: the kernel records 127.0.0.1 on
// the way out and back and echoes the option in its reply, so the first
// reply lists a route of 127.0.0.1 entries and the second repeats it.
TEST(PingVerbose, RecordRouteOverLoopback)
{
    REQUIRE_ROOT();
    SKIP_EMULATED(PING_BIN, IP_OPTIONS_EMULATED);
    Ended e;
    std::string why;
    ASSERT_TRUE(innetns([&] {
        Child c = spawn({PING_BIN, "-R", "-c", "2", "-n", "127.0.0.1"});
        e = reap(c, RUN_MS);
    }, &why)) << why;
    EXPECT_FALSE(e.timedout);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    const std::string out = untimed(e.out);
    const std::string head = "PING 127.0.0.1 (127.0.0.1): 56 data bytes\n"
                             "64 bytes from 127.0.0.1: icmp_seq=0 ttl=64 time=T ms\nRR: ";
    ASSERT_EQ(out.substr(0, head.size()), head) << e.out;
    // Each entry but the last ends in the newline between two entries, the
    // last in the newline that ends the reply.
    const std::string entry = "\t127.0.0.1\n";
    std::size_t at = head.size();
    int entries = 0;
    while (entries < 10 && out.compare(at, entry.size(), entry) == 0) {
        at += entry.size();
        ++entries;
    }
    EXPECT_GE(entries, 1) << e.out;
    EXPECT_LE(entries, 9) << e.out;
    const std::string tail = "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=T ms\t(same route)\n\n--- ";
    EXPECT_EQ(out.substr(at, tail.size()), tail) << e.out;
}

// ---- Names ----

// Without -n the sender of a verbose message and each recorded address
// show the name the namespace's hosts file gives them (0.0.0.0 is never
// looked up, an address without a name stays dotted); the reply line keeps
// the dotted sender. With -n no name appears. The route comes on the
// message, the reply repeats it.
TEST(PingVerbose, NamesUnlessNumeric)
{
    REQUIRE_ROOT();
    const char *hosts = "192.0.2.2 peer.test\n198.51.100.1 hop1.test\n0.0.0.0 zero.test\n";
    const Bytes route = fullrr({"198.51.100.1", "0.0.0.0", "198.51.100.2"});
    struct Case {
        std::vector<std::string> args;
        const char *sender;
        const char *entries;
    } cases[] = {
        {{"-v", "-c", "1", "192.0.2.2"}, "peer.test (192.0.2.2)", "\thop1.test (198.51.100.1)\n\t0.0.0.0\n\t198.51.100.2"},
        {{"-v", "-n", "-c", "1", "192.0.2.2"}, "192.0.2.2", "\t198.51.100.1\n\t0.0.0.0\n\t198.51.100.2"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.sender);
        Bytes sent;
        Ended e = probe(k.args, [&](Peer &p, const Packet &in) {
            if (!isrequest(in) || !sent.empty())
                return;
            sent = withopts(icmperror(udpout("198.51.100.7", 53, 40000), 3, 3), route);
            p.send(sent);
            Echo how;
            how.opts = route;
            p.send(echoreply(in, how), REPLY_DELAY_MS);
        }, hosts);
        ASSERT_FALSE(sent.empty()) << "no request reached the peer; stderr:\n" << e.err;
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.err, "");
        auto icmp = icmpof(sent);
        std::string want = BANNER + std::to_string(icmp.size()) + " bytes from " + k.sender + ": Destination Port Unreachable\n" + TITLE +
                           valueline(Bytes(icmp.begin() + 8, icmp.end())) +
                           "UDP: from port 53, to port 40000 (decimal)\n" + "\nRR: " + k.entries + "\n" +
                           "64 bytes from 192.0.2.2: icmp_seq=0 ttl=64 time=T ms\t(same route)\n";
        EXPECT_EQ(untimed(e.out).substr(0, want.size()), want);
    }
}

} // namespace
