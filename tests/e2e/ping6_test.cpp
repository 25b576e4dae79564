// IPv6 end to end: the real prober against the scripted IPv6 peer behind a
// TUN device, and against its own loopback, each run in a network
// namespace of its own. Requests are checked on the wire, replies and
// ICMPv6 messages crafted, and the expected text worked out from the bytes.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"
#include "peer6.h"

namespace {

constexpr int RUN_MS = 15000;       // a -c 1 run that got no reply ends after 10 s
constexpr int REPLY_DELAY_MS = 100; // the reply follows the message it must come after

// A reply line's parts: "<len> bytes from <from>: icmp_seq=<seq> ttl=<ttl> time=<t> ms[ (DUP!)]".
struct Line {
    bool ok = false;
    int len = -1;
    std::string from;
    int seq = -1;
    int ttl = -1;
    bool dup = false;
};

Line replyline(const std::string &s)
{
    Line l;
    const std::size_t by = s.find(" bytes from "), colon = s.find(": icmp_seq=");
    if (by == std::string::npos || colon == std::string::npos || colon < by)
        return l;
    l.from = s.substr(by + 12, colon - by - 12);
    long t = -1;
    int used = 0;
    if (std::sscanf(s.c_str(), "%d", &l.len) != 1 ||
        std::sscanf(s.c_str() + colon, ": icmp_seq=%d ttl=%d time=%ld ms%n", &l.seq, &l.ttl, &t, &used) != 3)
        return l;
    const std::string rest = s.substr(colon + static_cast<std::size_t>(used));
    l.dup = rest == " (DUP!)";
    l.ok = rest.empty() || l.dup;
    return l;
}

int be16(std::span<const std::uint8_t> b, std::size_t off)
{
    return off + 2 <= b.size() ? (b[off] << 8 | b[off + 1]) : -1;
}

// The dump of a quoted IPv6 datagram q, field by field, as far as q goes
// (at least its fixed header), and the line of a quoted ICMPv6 Echo.
std::string dump(const Bytes &q)
{
    char b[256];
    std::snprintf(b, sizeof b, " %1x %02x %05x %04x  %02x   %02x %s %s\n", q[0] >> 4, (be16(q, 0) >> 4) & 0xff,
                  (q[1] & 0x0f) << 16 | q[2] << 8 | q[3], be16(q, 4), q[6], q[7], text6(ip6src(q)).c_str(),
                  text6(ip6dst(q)).c_str());
    std::string s = std::string("Vr TC  Flow  Len Nxt Hlim Src Dst\n") + b;
    if (q[6] == 58) {
        const auto m = icmp6of(q);
        std::snprintf(b, sizeof b, "ICMPv6: type %d, code %d, id %d, seq %d\n", m[0], m[1], icmp6ne16(q, 4),
                      icmp6ne16(q, 6));
        s += b;
    }
    return s;
}

// Makes the IPv6 device and a hosts file in the test's namespace, then runs
// the prober with args against script.
Outcome run6(const std::vector<std::string> &args, const Script &script, int ms = RUN_MS, const char *hosts = nullptr)
{
    return pingpeer6(args, script, ms, hosts);
}

} // namespace

// The peer itself: what it injects reaches a raw ICMPv6 socket whole (the
// checksum is right, or the kernel would drop it), and what the kernel
// routes to 2001:db8::/64 is read back from the device, without the
// device's own Neighbor Discovery.
TEST(Ping6, PeerDatagramsReachARawSocket)
{
    REQUIRE_ROOT();
    std::string why;
    ASSERT_TRUE(innetns([&] {
        int tun = opentun6(&why);
        ASSERT_GE(tun, 0) << why;
        int raw = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
        ASSERT_GE(raw, 0) << std::strerror(errno);
        timeval tv{2, 0};
        setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::uint8_t body[] = {0x34, 0x12, 0x07, 0x00, 'a', 'b', 'c'};
        const Bytes rep = icmp6dgram(addr6("2001:db8::7"), NET6_LOCAL, 129, 0, body, 33);
        EXPECT_TRUE(icmp6sumok(rep));
        Peer p(tun);
        p.send(rep, 50);
        // An Echo Request out through the device, answered by nobody.
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_addr = NET6_PEER;
        const std::uint8_t req[] = {128, 0, 0, 0, 0x34, 0x12, 0x01, 0x00};
        ASSERT_EQ(sendto(raw, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 8) << std::strerror(errno);
        Child none;
        serve(p, none, nullptr, 2500); // long enough for the device's Router Solicitations
        EXPECT_EQ(p.trouble, "");

        std::uint8_t buf[256];
        ssize_t n;
        do
            n = recv(raw, buf, sizeof buf, 0);
        while (n > 0 && buf[0] != 129);
        ASSERT_EQ(n, static_cast<ssize_t>(rep.size() - 40));
        EXPECT_EQ(Bytes(buf, buf + n), Bytes(icmp6of(rep).begin(), icmp6of(rep).end()));

        ASSERT_EQ(p.got.size(), 1u);
        const Bytes &out = p.got[0].ip;
        EXPECT_EQ(text6(ip6src(out)), "2001:db8::1");
        EXPECT_EQ(text6(ip6dst(out)), "2001:db8::2");
        EXPECT_TRUE(isrequest6(p.got[0]));
        EXPECT_TRUE(icmp6sumok(out));
        close(raw);
        close(tun);
    }, &why)) << why;
}

// Requests on the wire: type 128, code 0, our identifier, sequence numbers
// from 0, the send time, the pattern, a right checksum and the hop limit
// of -t; the replies' hop limits in their lines.
TEST(Ping6, RequestsOnTheWireAndReplies)
{
    REQUIRE_ROOT();
    Script script = [](Peer &p, const Packet &in) {
        if (!isrequest6(in))
            return;
        Echo6 how;
        how.hlim = 40 + icmp6ne16(in.ip, 6);
        p.send(echoreply6(in, how), 20);
    };
    Outcome r = run6({"-c", "3", "-t", "7", "-p", "a1b2", "-s", "40", "2001:db8::2"}, script);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    const auto q = r.peer.requests();
    EXPECT_TRUE(q.empty()); // IPv4 requests: none
    std::vector<Packet> reqs;
    for (const auto &p : r.peer.got)
        if (isrequest6(p))
            reqs.push_back(p);
    ASSERT_EQ(reqs.size(), 3u);
    for (std::size_t k = 0; k < reqs.size(); ++k) {
        const Bytes &ip = reqs[k].ip;
        const auto m = icmp6of(ip);
        ASSERT_EQ(m.size(), 48u);
        EXPECT_EQ(m[0], 128);
        EXPECT_EQ(m[1], 0);
        EXPECT_EQ(icmp6ne16(ip, 4), r.pid & 0xffff);
        EXPECT_EQ(icmp6ne16(ip, 6), static_cast<int>(k));
        EXPECT_TRUE(icmp6sumok(ip)) << "request " << k;
        EXPECT_EQ(ip6hlim(ip), 7);
        EXPECT_EQ(text6(ip6src(ip)), "2001:db8::1");
        for (std::size_t i = 16; i < m.size(); ++i)
            EXPECT_EQ(m[i], i % 2 == 0 ? 0xa1 : 0xb2) << "byte " << i;
        // A send time: 8 bytes that are not all zero, in the request's order.
        EXPECT_NE(Bytes(m.begin() + 8, m.begin() + 16), Bytes(8, 0));
    }
    const auto ls = lines(r.end.out);
    ASSERT_EQ(ls.size(), 9u) << r.end.out;
    EXPECT_EQ(ls[0], "PATTERN: 0xa1b2");
    EXPECT_EQ(ls[1], "PING 2001:db8::2 (2001:db8::2): 40 data bytes");
    for (int k = 0; k < 3; ++k) {
        const Line l = replyline(ls[static_cast<std::size_t>(2 + k)]);
        ASSERT_TRUE(l.ok) << ls[static_cast<std::size_t>(2 + k)];
        EXPECT_EQ(l.len, 48);
        EXPECT_EQ(l.from, "2001:db8::2");
        EXPECT_EQ(l.seq, k);
        EXPECT_EQ(l.ttl, 40 + k);
    }
    EXPECT_EQ(ls[6], "--- 2001:db8::2 ping statistics ---");
    EXPECT_EQ(ls[7], "3 packets transmitted, 3 packets received, 0% packet loss");
}

// Crafted replies: another identifier or another sender (both ignored),
// doubled, damaged, short, and one that comes late; the summary and the
// status follow the IPv4 rules.
TEST(Ping6, CraftedReplies)
{
    REQUIRE_ROOT();
    Script script = [](Peer &p, const Packet &in) {
        if (!isrequest6(in))
            return;
        const int seq = icmp6ne16(in.ip, 6);
        Echo6 other;
        other.ident = icmp6ne16(in.ip, 4) ^ 0x4321;
        p.send(echoreply6(in, other));
        static const in6_addr neighbour = addr6("2001:db8::3");
        Echo6 elsewhere;
        elsewhere.src = &neighbour;
        p.send(echoreply6(in, elsewhere));
        Bytes rep = echoreply6(in);
        if (seq == 0) {
            p.send(rep, 10);
            p.send(rep, 30);
        } else if (seq == 1) {
            rep[40 + 8 + 20] ^= 0xff;
            fixicmp6(rep);
            p.send(rep, 10);
        } else if (seq == 2) {
            Bytes cut(rep.begin(), rep.begin() + 40 + 12);
            cut[4] = 0;
            cut[5] = 12;
            fixicmp6(cut);
            p.send(cut, 10);
        } else if (seq == 3) {
            p.send(rep, 900); // in the final wait
        }
    };
    Outcome r = run6({"-c", "4", "-n", "2001:db8::2"}, script);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    const std::string &out = r.end.out;
    const auto ls = lines(out);
    ASSERT_GE(ls.size(), 8u) << out;
    EXPECT_TRUE(replyline(ls[1]).ok && !replyline(ls[1]).dup) << ls[1];
    const Line dup = replyline(ls[2]);
    EXPECT_TRUE(dup.ok && dup.dup && dup.seq == 0) << ls[2];
    EXPECT_NE(out.find("icmp_seq=1 ttl=64 time="), std::string::npos) << out;
    EXPECT_NE(out.find("\nwrong data byte #20 should be 0x14 but was 0xeb"), std::string::npos) << out;
    EXPECT_NE(out.find("\n12 bytes from 2001:db8::2: icmp_seq=2 ttl=64\n"), std::string::npos) << out;
    EXPECT_NE(out.find("icmp_seq=3 ttl=64 time=9"), std::string::npos) << out;
    EXPECT_NE(out.find("4 packets transmitted, 4 packets received, +1 duplicates, 0% packet loss\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("2001:db8::3"), std::string::npos) << out;
}

// -v: each ICMPv6 error about our request, with the quote whole and cut,
// then the reply that ends the run.
TEST(Ping6, VerboseTable)
{
    REQUIRE_ROOT();
    struct Row {
        int type, code;
        std::uint32_t word;
        std::string text;
    } rows[] = {
        {1, 0, 0, "Destination unreachable: No route"},
        {1, 1, 0, "Destination unreachable: Administratively prohibited"},
        {1, 2, 0, "Destination unreachable: Beyond scope of source address"},
        {1, 3, 0, "Destination unreachable: Address unreachable"},
        {1, 4, 0, "Destination unreachable: Port unreachable"},
        {1, 5, 0, "Destination unreachable: Source address failed ingress/egress policy"},
        {1, 6, 0, "Destination unreachable: Reject route to destination"},
        {1, 9, 0, "Destination unreachable, Bad Code: 9"},
        {2, 0, 1280, "Packet too big: mtu=1280"},
        {3, 0, 0, "Time exceeded: Hop limit"},
        {3, 1, 0, "Time exceeded: Defragmentation failure"},
        {3, 7, 0, "Time exceeded, Bad Code: 7"},
        {4, 0, 6, "Parameter problem: Erroneous header field, pointer 6"},
        {4, 1, 40, "Parameter problem: Unrecognized Next Header, pointer 40"},
        {4, 2, 44, "Parameter problem: Unrecognized IPv6 option, pointer 44"},
        {4, 5, 1, "Parameter problem, Bad Code: 5, pointer 1"},
    };
    for (const Row &row : rows) {
        // The cut quote ends inside the quoted Echo, after its identifier.
        for (int quote : {-1, 46}) {
            Bytes sent;
            Script script = [&](Peer &p, const Packet &in) {
                if (!isrequest6(in))
                    return;
                sent = in.ip;
                p.send(icmp6error(in.ip, row.type, row.code, row.word, addr6("2001:db8::5"), quote));
                p.send(echoreply6(in), REPLY_DELAY_MS);
            };
            // Under a heavy load (some thirty runs at once) this machine was
            // seen to lose one injected datagram in a thousand runs: a run
            // whose error line is missing altogether is made again, at most
            // twice; what is printed is checked exactly all the same.
            Outcome r;
            const std::string head = " bytes from 2001:db8::5: " + row.text + "\n";
            for (int attempt = 0; attempt < 3; ++attempt) {
                r = run6({"-v", "-n", "-c", "1", "2001:db8::2"}, script);
                ASSERT_TRUE(r.made) << r.why;
                if (r.end.out.find(head) != std::string::npos)
                    break;
            }
            ASSERT_FALSE(sent.empty());
            const std::size_t qlen = quote < 0 ? sent.size() : static_cast<std::size_t>(quote);
            std::string want = std::to_string(8 + qlen) + head;
            if (quote < 0)
                want += dump(sent);
            else
                want += dump(sent).substr(0, dump(sent).find('\n', 34) + 1) + "ICMPv6: type 128, code 0, id " +
                        std::to_string(icmp6ne16(sent, 4)) + " (truncated)\n";
            want += "\n";
            EXPECT_NE(r.end.out.find(want), std::string::npos) << row.text << " quote " << quote << "\nwant:\n" << want
                                                               << "got:\n" << r.end.out;
            EXPECT_EQ(r.end.status, 0);
            EXPECT_EQ(r.peer.trouble, "");
        }
    }
}

// Link-local targets: with a scope, and with -I giving it; the sender is
// shown with its scope.
TEST(Ping6, LinkLocal)
{
    REQUIRE_ROOT();
    for (const auto &args : {std::vector<std::string>{"-c", "1", "fe80::2%peer0"},
                             std::vector<std::string>{"-c", "1", "-I", "peer0", "fe80::2"}}) {
        Outcome r = run6(args, answer6);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_EQ(r.end.status, 0) << r.end.err;
        const auto ls = lines(r.end.out);
        ASSERT_GE(ls.size(), 2u) << r.end.out;
        EXPECT_EQ(ls[0], "PING " + args.back() + " (fe80::2%peer0): 56 data bytes");
        const Line l = replyline(ls[1]);
        EXPECT_TRUE(l.ok) << ls[1];
        EXPECT_EQ(l.from, "fe80::2%peer0");
        ASSERT_EQ(r.peer.got.empty(), false);
        EXPECT_EQ(text6(ip6src(r.peer.got[0].ip)), "fe80::1");
    }
}

// A multicast target answered by several nodes: the first reply to each
// request counts, the others are duplicates.
TEST(Ping6, MulticastAnsweredBySeveral)
{
    REQUIRE_ROOT();
    const in6_addr nodes[] = {addr6("fe80::2"), addr6("fe80::3"), addr6("fe80::4")};
    Script script = [&](Peer &p, const Packet &in) {
        if (!isrequest6(in))
            return;
        int delay = 10;
        for (const auto &n : nodes) {
            Echo6 how;
            how.src = &n;
            p.send(echoreply6(in, how), delay);
            delay += 10;
        }
    };
    // This host answers its own multicast request too, at once: the run
    // ends with its answer to the third request, before the nodes'.
    Outcome r = run6({"-c", "3", "-n", "-t", "5", "ff02::1%peer0"}, script);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    const std::string &out = r.end.out;
    EXPECT_EQ(lines(out).at(0), "PING ff02::1%peer0 (ff02::1%peer0): 56 data bytes");
    // -t is the hop limit of multicast requests too.
    for (const auto &p : r.peer.got)
        if (isrequest6(p)) {
            EXPECT_EQ(ip6hlim(p.ip), 5);
            EXPECT_EQ(text6(ip6dst(p.ip)), "ff02::1");
            EXPECT_TRUE(icmp6sumok(p.ip));
        }
    for (const char *n : {"fe80::2%peer0", "fe80::3%peer0", "fe80::4%peer0"})
        for (int seq = 0; seq < 2; ++seq)
            EXPECT_NE(out.find(std::string("bytes from ") + n + ": icmp_seq=" + std::to_string(seq)), std::string::npos)
                << n << " " << seq << "\n" << out;
    std::size_t replies = 0, dups = 0;
    for (const auto &l : lines(out)) {
        replies += replyline(l).ok;
        dups += replyline(l).dup;
    }
    EXPECT_EQ(replies - dups, 3u) << out;
    EXPECT_GE(dups, 6u) << out;
    EXPECT_NE(out.find("3 packets transmitted, 3 packets received, +" + std::to_string(dups) + " duplicates, 0% packet loss"),
              std::string::npos)
        << out;
}

// The family by the operand and -4/-6, a name with only an IPv6 address,
// and what is refused before the banner.
TEST(Ping6, FamilyAndRefusals)
{
    REQUIRE_ROOT();
    const char *hosts = "2001:db8::2 six.example\n192.0.2.2 both.example\n2001:db8::2 both.example\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out; // the first line, or empty
        std::string err;
    } cases[] = {
        {{"-c", "1", "six.example"}, 0, "PING six.example (2001:db8::2): 56 data bytes", ""},
        {{"-6", "-c", "1", "both.example"}, 0, "PING both.example (2001:db8::2): 56 data bytes", ""},
        {{"-c", "1", "-w", "1", "both.example"}, 1, "PING both.example (192.0.2.2): 56 data bytes", ""},
        {{"-4", "six.example"}, 1, "", "ping: unknown host six.example\n"},
        {{"-4", "2001:db8::2"}, 1, "", "ping: unknown host 2001:db8::2\n"},
        {{"-6", "192.0.2.2"}, 1, "", "ping: unknown host 192.0.2.2\n"},
        {{"-4", "-6", "2001:db8::2"}, 1, "", "ping: -4 and -6 incompatible options.\n"},
        {{"fe80::2"}, 1, "", "ping: fe80::2: link-local or multicast target without an interface (use -I or %scope)\n"},
        {{"ff02::1"}, 1, "", "ping: ff02::1: link-local or multicast target without an interface (use -I or %scope)\n"},
        {{"fe80::2%nosuch0"}, 1, "", "ping: interface nosuch0: No such device\n"},
        {{"-I", "nosuch0", "fe80::2"}, 1, "", "ping: interface nosuch0: No such device\n"},
        {{"-R", "2001:db8::2"}, 1, "", "ping: record route is not available for IPv6.\n"},
        {{"-b", "2001:db8::2"}, 1, "", "ping: -b is for IPv4 broadcast; use a multicast address for IPv6.\n"},
        {{"-I", "192.0.2.1", "2001:db8::2"}, 1, "", "ping: source address 192.0.2.1: Address family not supported by protocol\n"},
        {{"-I", "2001:db8::1", "192.0.2.2"}, 1, "", "ping: source address 2001:db8::1: Address family not supported by protocol\n"},
        {{"-I", "2001:db8::99", "2001:db8::2"}, 1, "", "ping: source address 2001:db8::99: Cannot assign requested address\n"},
        {{"-I", "ff02::1", "2001:db8::2"}, 1, "", "ping: source address ff02::1: Cannot assign requested address\n"},
        {{"-c", "1", "-I", "2001:db8::1", "2001:db8::2"}, 0, "PING 2001:db8::2 (2001:db8::2): 56 data bytes", ""},
    };
    for (const Case &c : cases) {
        Outcome r = pingpeer6(c.args, answer6, RUN_MS, hosts, [] {
            // An IPv4 address on the device as well, for the IPv4 runs.
            std::string why;
            opentun(&why, "peer4");
        });
        ASSERT_TRUE(r.made) << r.why;
        std::string what;
        for (const auto &a : c.args)
            what += a + " ";
        EXPECT_EQ(r.end.status, c.status) << what << r.end.err;
        EXPECT_EQ(r.end.err, c.err) << what;
        if (c.out.empty())
            EXPECT_EQ(r.end.out, "") << what;
        else
            EXPECT_EQ(lines(r.end.out).at(0), c.out) << what;
    }
}

// Loopback: floods and Ctrl-C, and -w with its exit status.
TEST(Ping6, LoopbackFloodInterruptDeadline)
{
    REQUIRE_ROOT();
    std::string why;
    ASSERT_TRUE(innetns([&] {
        {
            Child c = spawn({PING_BIN, "-f", "-q", "-c", "2000", "::1"});
            Ended e = reap(c, 20000);
            EXPECT_EQ(e.status, 0) << e.err;
            EXPECT_NE(e.out.find("2000 packets transmitted, 2000 packets received, 0% packet loss"), std::string::npos)
                << e.out;
        }
        {
            // Half a second of flooding from the banner on (a slow machine
            // takes its time to start the program).
            Child c = spawn({PING_BIN, "-f", "::1"});
            EXPECT_TRUE(waitout(c, "56 data bytes\n", 5000)) << outof(c) << errof(c);
            sleepms(500);
            kill(c.pid, SIGINT);
            Ended e = reap(c, 3000);
            EXPECT_EQ(e.status, 0) << e.err;
            long tx = -1, rx = -1;
            const std::size_t at = e.out.find("--- ::1 ping statistics ---\n");
            ASSERT_NE(at, std::string::npos) << e.out.substr(e.out.size() > 300 ? e.out.size() - 300 : 0);
            ASSERT_EQ(std::sscanf(e.out.c_str() + at, "--- ::1 ping statistics ---\n%ld packets transmitted, %ld packets received", &tx, &rx), 2);
            EXPECT_WITHIN(tx, fewest(100));
            EXPECT_GE(rx, tx - 1);
        }
        {
            const long long t0 = nowms();
            Child c = spawn({PING_BIN, "-w", "2", "::1"});
            Ended e = reap(c, 6000);
            EXPECT_EQ(e.status, 0) << e.err;
            EXPECT_GE(nowms() - t0, 1900);
            EXPECT_NE(e.out.find("64 bytes from ::1: icmp_seq=1 ttl=64 time="), std::string::npos) << e.out;
        }
    }, &why)) << why;
    // A target that never answers: status 1 at the deadline.
    Outcome r = run6({"-w", "1", "2001:db8::2"}, nullptr, 5000);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 1);
    EXPECT_NE(r.end.out.find(" 0 packets received, 100% packet loss\n"), std::string::npos) << r.end.out;
}

// What reaches the reply processor: outside -v the kernel's type filter
// passes Echo Replies alone; with -v everything but the link's
// housekeeping (here a Router Solicitation), which is never handed over.
TEST(Ping6, TypeFilterPerVerbose)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        long handed;
        std::size_t lines; // lines that begin with a length and "bytes from"
    } cases[] = {
        {{"-n", "-c", "3", "2001:db8::2"}, 3, 3},
        {{"-v", "-n", "-c", "3", "2001:db8::2"}, 9, 9},
    };
    for (const auto &c : cases) {
        Ended e;
        std::string why;
        ASSERT_TRUE(innetns([&] {
            const int tun = opentun6(&why);
            ASSERT_GE(tun, 0) << why;
            Peer p(tun);
            std::vector<std::string> argv{PING_HANDED_BIN};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            Child ch = spawn(argv);
            e = serve(p, ch,
                      [](Peer &q, const Packet &in) {
                          if (!isrequest6(in))
                              return;
                          q.send(icmp6error(in.ip, 1, 4));
                          q.send(icmp6dgram(NET6_PEER, NET6_LOCAL, 133, 0, Bytes(4, 0), 255));
                          q.send(icmp6dgram(NET6_PEER, NET6_LOCAL, 128, 0, Bytes(12, 7)));
                          q.send(echoreply6(in), 20);
                      },
                      RUN_MS);
            close(tun);
        }, &why)) << why;
        const std::string what = c.args[0];
        EXPECT_EQ(e.status, 0) << what << ": " << e.err;
        const std::string tag = "handed to pr_pack: ";
        const auto at = e.err.rfind(tag);
        ASSERT_NE(at, std::string::npos) << e.err;
        EXPECT_EQ(std::stol(e.err.substr(at + tag.size())), c.handed) << what;
        std::size_t n = 0;
        for (const auto &l : lines(e.out))
            n += l.find(" bytes from 2001:db8::2: ") != std::string::npos;
        EXPECT_EQ(n, c.lines) << what << ":\n" << e.out;
    }
}

// Without -n the sender of a diagnostic is named, as for IPv4.
TEST(Ping6, VerboseNamesTheSender)
{
    REQUIRE_ROOT();
    Script script = [](Peer &p, const Packet &in) {
        if (!isrequest6(in))
            return;
        p.send(icmp6error(in.ip, 3, 0, 0, addr6("2001:db8::5")));
        p.send(echoreply6(in), REPLY_DELAY_MS);
    };
    Outcome r = pingpeer6({"-v", "-c", "1", "2001:db8::2"}, script, RUN_MS, "2001:db8::5 router6.example\n");
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    EXPECT_NE(r.end.out.find("112 bytes from router6.example (2001:db8::5): Time exceeded: Hop limit\n"), std::string::npos)
        << r.end.out;
    // The reply line shows the address alone, as for IPv4.
    EXPECT_NE(r.end.out.find("64 bytes from 2001:db8::2: icmp_seq=0 ttl=64 time="), std::string::npos) << r.end.out;
}

// A system without /etc/protocols still gets ICMPv6, by its standard number.
TEST(Ping6, NoProtocolDatabase)
{
    REQUIRE_ROOT();
    Ended e;
    std::string why;
    ASSERT_TRUE(innetns([&] {
        ASSERT_TRUE(overlay("/etc/protocols", "", &why)) << why;
        Child ping = spawn({PING_BIN, "-c", "1", "::1"});
        e = reap(ping, RUN_MS);
    }, &why)) << why;
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    EXPECT_NE(e.out.find("1 packets transmitted, 1 packets received, 0% packet loss\n"), std::string::npos) << e.out;
}
