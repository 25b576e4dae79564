// ICMPv6: the reply line with its hop limit and scope, what is ignored, the
// message table of -v and the quoted IPv6 datagram, whole and cut.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include "bytes.h"
#include "capture.h"
#include "ping.h"

namespace {

constexpr int ID = 0x1234;
constexpr tv32 SENTAT{16777217, 0};
constexpr tv32 NOW{16777217, 7000}; // 7 ms after SENTAT

sockaddr_in6 sender(const char *text, std::uint32_t scope = 0)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    a.sin6_scope_id = scope;
    return a;
}

// A run toward 2001:db8::2 (or target) with these options.
void setup(int opts = 0, const sockaddr_in6 &target = sender("2001:db8::2"))
{
    whereto6 = target;
    targetfamily = AF_INET6;
    datalen = 56;
    timing = 1;
    ident = ID;
    options = opts;
    for (int k = 8; k < datalen; ++k)
        outpack[8 + k] = static_cast<std::uint8_t>(k);
    // Every sequence number sent, at SENTAT.
    for (std::uint32_t &e : rcvd_tbl)
        e = sendmark(SENTAT);
}

// One message, taken whole, arriving at NOW.
void deliver(std::span<const std::uint8_t> m, const sockaddr_in6 &from, int hlim)
{
    pr_pack6(m, m.size(), from, hlim, Arrival{NOW, {}});
}

// The numeric text of an address with its scope, as a line shows it.
std::string numericof(const sockaddr_in6 &a)
{
    return numeric6(a);
}

// An ICMPv6 message of type and code with identifier, sequence number, the
// send time and len data bytes of the default pattern.
Bytes echo(int type, int code, int seq, int len = 56, int id = ID)
{
    Bytes b(8 + static_cast<std::size_t>(len), 0);
    b[0] = static_cast<std::uint8_t>(type);
    b[1] = static_cast<std::uint8_t>(code);
    const auto id16 = static_cast<std::uint16_t>(id), seq16 = static_cast<std::uint16_t>(seq);
    std::memcpy(b.data() + 4, &id16, 2);
    std::memcpy(b.data() + 6, &seq16, 2);
    if (len >= 8)
        std::memcpy(b.data() + 8, &SENTAT, 8);
    for (int k = 8; k < len; ++k)
        b[8 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k);
    return b;
}

// What the messages from from print in a run toward from.
std::string pack(const std::vector<Bytes> &msgs, int opts, const sockaddr_in6 &from, int hlim = 64)
{
    return capture([&] {
               setup(opts, from);
               for (const auto &m : msgs)
                   deliver(m, from, hlim);
               std::fflush(stdout);
               std::fprintf(stderr, "rx=%d rep=%d", nreceived, nrepeats);
           })
        .out;
}

// A quoted Echo Request of ours: IPv6 header (traffic class 0xb8, flow
// label 0x12345, payload length 64, next header 58, hop limit 1) from
// 2001:db8::1 to 2001:db8::2, then the request.
Bytes quoted(int nxt = 58)
{
    const Bytes fixed = {0x6b, 0x81, 0x23, 0x45, 0x00, 0x40, static_cast<std::uint8_t>(nxt), 0x01};
    const Bytes src = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Bytes dst = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const Bytes udp = {0x9c, 0x40, 0x00, 0x35, 0x00, 0x08, 0x00, 0x00};
    return cat({fixed, src, dst, nxt == 17 ? udp : echo(128, 0, 7, 8)});
}

Bytes error(int type, int code, std::uint32_t word, const Bytes &quote)
{
    const Bytes m = {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(code), 0xab, 0xcd,
                     static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                     static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
    return cat({m, quote});
}

const std::string TITLE = "Vr TC  Flow  Len Nxt Hlim Src Dst\n";
const std::string HEADER = " 6 b8 12345 0040  3a   01 2001:db8::1 2001:db8::2\n";
const std::string ECHOQ = "ICMPv6: type 128, code 0, id " + std::to_string(ID) + ", seq 7\n";

} // namespace

// Our replies: the hop limit in the ttl field, the sender with its scope
// when link-local, duplicates and replies of others.
TEST(Reply6, Lines)
{
    const auto g = sender("2001:db8::2");
    EXPECT_EQ(pack({echo(129, 0, 0)}, 0, g, 61), "64 bytes from 2001:db8::2: icmp_seq=0 ttl=61 time=7 ms\n");
    EXPECT_EQ(pack({echo(129, 0, 3), echo(129, 0, 3)}, 0, g),
              "64 bytes from 2001:db8::2: icmp_seq=3 ttl=64 time=7 ms\n"
              "64 bytes from 2001:db8::2: icmp_seq=3 ttl=64 time=7 ms (DUP!)\n");
    // No hop limit came with the datagram: the field is left out.
    EXPECT_EQ(pack({echo(129, 0, 1)}, 0, g, -1), "64 bytes from 2001:db8::2: icmp_seq=1 time=7 ms\n");
    // Short of the send time: counted, not timed.
    EXPECT_EQ(pack({echo(129, 0, 2, 4)}, 0, g), "12 bytes from 2001:db8::2: icmp_seq=2 ttl=64\n");
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    EXPECT_EQ(pack({echo(129, 0, 0)}, 0, sender("fe80::2", lo)),
              "64 bytes from fe80::2%lo: icmp_seq=0 ttl=64 time=7 ms\n");
    // Another identifier, verbose or not: nothing.
    EXPECT_EQ(pack({echo(129, 0, 0, 56, ID + 1)}, OPT_VERBOSE, g), "");
    EXPECT_EQ(pack({echo(129, 0, 0)}, OPT_QUIET, g), "");
    // Damaged data is reported as for IPv4.
    Bytes bad = echo(129, 0, 5);
    bad[8 + 20] ^= 0xff;
    const std::string out = pack({bad}, 0, g);
    EXPECT_EQ(out.rfind("64 bytes from 2001:db8::2: icmp_seq=5 ttl=64 time=7 ms\nwrong data byte #20 should be 0x14 but was 0xeb", 0), 0u) << out;
}

TEST(Reply6, CountsAndShortMessages)
{
    const Captured c = capture([&] {
        setup(OPT_VERBOSE | OPT_NUMERIC);
        const Bytes r = echo(129, 0, 9);
        deliver(r, sender("2001:db8::2"), 64);
        deliver(r, sender("2001:db8::2"), 64);
        deliver(std::span(r).first(4), sender("2001:db8::2"), 64);
        std::fflush(stdout);
        std::fprintf(stderr, "rx=%d rep=%d\n", nreceived, nrepeats);
    });
    EXPECT_EQ(c.err, "ping: packet too short (4 bytes) from 2001:db8::2\nrx=1 rep=1\n");
}

// -u, -D and -a on an ICMPv6 reply's line, as for IPv4; the line of another
// message takes the time too.
TEST(Reply6, MicrosecondsStampAndBell)
{
    const timeval WALL{1798216767, 5};
    const Bytes r = echo(129, 0, 3);
    const Bytes unreach = error(1, 4, 0, quoted());
    const Captured c = capture([&] {
        setup(OPT_VERBOSE | OPT_NUMERIC | OPT_MICRO | OPT_TIMESTAMP | OPT_AUDIBLE);
        for (int k = 0; k < 2; ++k)
            pr_pack6(r, r.size(), sender("2001:db8::2"), 61, Arrival{tv32{16777217, 300}, WALL});
        pr_pack6(unreach, unreach.size(), sender("2001:db8::9"), 64, Arrival{NOW, WALL});
    });
    EXPECT_EQ(c.out.rfind("[1798216767.000005] \a64 bytes from 2001:db8::2: icmp_seq=3 ttl=61 time=0.300 ms\n"
                          "[1798216767.000005] 64 bytes from 2001:db8::2: icmp_seq=3 ttl=61 time=0.300 ms (DUP!)\n"
                          "[1798216767.000005] 64 bytes from 2001:db8::9: Destination unreachable: Port unreachable\n",
                          0),
              0u)
        << c.out;
}

// A message larger than the receive buffer is shown with its own length,
// and only the bytes taken are checked: here they are all alike.
TEST(Reply6, OwnLengthOfATruncatedMessage)
{
    const Bytes big = echo(129, 0, 2, 956); // 964 bytes
    const Bytes unreach = error(1, 4, 0, Bytes(1000, 0x60));
    const Captured c = capture([&] {
        setup(OPT_VERBOSE | OPT_NUMERIC);
        pr_pack6(std::span(big).first(192), big.size(), sender("2001:db8::2"), 64, Arrival{NOW, {}});
        pr_pack6(std::span(unreach).first(192), unreach.size(), sender("2001:db8::9"), 64, Arrival{NOW, {}});
    });
    EXPECT_EQ(c.out.rfind("964 bytes from 2001:db8::2: icmp_seq=2 ttl=64 time=7 ms\n"
                          "1008 bytes from 2001:db8::9: Destination unreachable: Port unreachable\n",
                          0),
              0u)
        << c.out;
}

// A reply with our identifier counts only from the target (on the target's
// link, when it is link-local: the kernel gives no other sender a scope, so
// a global target's scope is not compared); a multicast target, or the
// unspecified address (this host), takes every sender. From others a reply
// to one of our requests is shown under -v, marked, and not counted; one
// to no request of ours (a number never sent, or another send time) is not
// shown.
TEST(Reply6, OnlyFromTheTarget)
{
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    struct Case {
        sockaddr_in6 target, from;
        bool ours;
    };
    const Case cases[] = {
        {sender("2001:db8::2"), sender("2001:db8::2"), true},
        {sender("2001:db8::2", lo), sender("2001:db8::2"), true},
        {sender("::1", lo), sender("::1"), true},
        {sender("2001:db8::2"), sender("2001:db8::3"), false},
        {sender("2001:db8::2", lo), sender("2001:db8::3"), false},
        {sender("2001:db8::2"), sender("::ffff:192.0.2.2"), false},
        {sender("2001:db8:1::"), sender("2001:db8:1::2"), false},
        {sender("fe80::2", lo), sender("fe80::2", lo), true},
        {sender("fe80::2", lo), sender("fe80::2", lo + 1), false},
        {sender("fe80::2", lo), sender("fe80::3", lo), false},
        {sender("ff02::1", lo), sender("fe80::3", lo), true},
        {sender("ff02::1", lo), sender("2001:db8::7"), true},
        {sender("::"), sender("::1"), true},
    };
    for (const Case &k : cases) {
        for (int opts : {OPT_NUMERIC, OPT_NUMERIC | OPT_VERBOSE}) {
            const Captured c = capture([&] {
                setup(opts, k.target);
                deliver(echo(129, 0, 4), k.from, 64);
                rcvd_tbl[5] = 0; // never sent
                deliver(echo(129, 0, 5), k.from, 64);
                std::fflush(stdout);
                std::fprintf(stderr, "rx=%d rep=%d replied=%d\n", nreceived, nrepeats, replied(4));
            });
            const std::string line = "64 bytes from " + numericof(k.from) + ": icmp_seq=4 ttl=64 time=7 ms";
            EXPECT_EQ(c.out, k.ours                   ? line + "\n"
                             : (opts & OPT_VERBOSE) ? line + " (from another address: not counted)\n"
                                                    : "")
                << numericof(k.target) << " " << numericof(k.from) << " " << opts;
            EXPECT_EQ(c.err, k.ours ? "rx=1 rep=0 replied=1\n" : "rx=0 rep=0 replied=0\n");
        }
    }
}

// Every row of the message table, with the quote where the type has one.
TEST(Icmp6h, MessageTable)
{
    struct Row {
        int type, code;
        std::uint32_t word;
        const char *text;
        bool quotes;
    } rows[] = {
        {1, 0, 0, "Destination unreachable: No route\n", true},
        {1, 1, 0, "Destination unreachable: Administratively prohibited\n", true},
        {1, 2, 0, "Destination unreachable: Beyond scope of source address\n", true},
        {1, 3, 0, "Destination unreachable: Address unreachable\n", true},
        {1, 4, 0, "Destination unreachable: Port unreachable\n", true},
        {1, 5, 0, "Destination unreachable: Source address failed ingress/egress policy\n", true},
        {1, 6, 0, "Destination unreachable: Reject route to destination\n", true},
        {1, 7, 0, "Destination unreachable, Bad Code: 7\n", true},
        {2, 0, 1280, "Packet too big: mtu=1280\n", true},
        {2, 9, 4294967295u, "Packet too big: mtu=4294967295\n", true},
        {3, 0, 0, "Time exceeded: Hop limit\n", true},
        {3, 1, 0, "Time exceeded: Defragmentation failure\n", true},
        {3, 2, 0, "Time exceeded, Bad Code: 2\n", true},
        {4, 0, 6, "Parameter problem: Erroneous header field, pointer 6\n", true},
        {4, 1, 40, "Parameter problem: Unrecognized Next Header, pointer 40\n", true},
        {4, 2, 42, "Parameter problem: Unrecognized IPv6 option, pointer 42\n", true},
        {4, 3, 1, "Parameter problem, Bad Code: 3, pointer 1\n", true},
        {128, 0, 0, "Echo Request\n", false},
        {129, 1, 0, "Echo Reply\n", false},
        {0, 0, 0, "Bad ICMP type: 0\n", false},
        {200, 3, 0, "Bad ICMP type: 200\n", false},
    };
    const auto from = sender("2001:db8::2");
    for (const Row &r : rows) {
        const std::string want = std::string("64 bytes from 2001:db8::2: ") + r.text +
                                 (r.quotes ? TITLE + HEADER + ECHOQ : "") + "\n";
        EXPECT_EQ(pack({error(r.type, r.code, r.word, quoted())}, OPT_VERBOSE | OPT_NUMERIC, from), want)
            << r.type << "/" << r.code;
    }
    // The link's housekeeping and our own Echo Replies are no diagnostics.
    for (int type : {130, 131, 132, 133, 134, 135, 136, 137, 143})
        EXPECT_EQ(pack({error(type, 0, 0, quoted())}, OPT_VERBOSE | OPT_NUMERIC, from), "") << type;
    // Outside -v nothing at all.
    EXPECT_EQ(pack({error(1, 4, 0, quoted())}, OPT_NUMERIC, from), "");
}

// A quote cut at every length: each field is shown while it is whole, then
// the mark ends the line.
TEST(Icmp6h, CutQuotes)
{
    const Bytes full = error(3, 0, 0, quoted());
    struct Cut {
        std::size_t len;
        std::string tail;
    } cuts[] = {
        {4, " (truncated)\n"}, // no quote at all
        {8, " (truncated)\n"},
        {9, TITLE + " 6 (truncated)\n"},
        {10, TITLE + " 6 b8 (truncated)\n"},
        {12, TITLE + " 6 b8 12345 (truncated)\n"},
        {14, TITLE + " 6 b8 12345 0040 (truncated)\n"},
        {15, TITLE + " 6 b8 12345 0040  3a (truncated)\n"},
        {16, TITLE + " 6 b8 12345 0040  3a   01 (truncated)\n"},
        {31, TITLE + " 6 b8 12345 0040  3a   01 (truncated)\n"},
        {32, TITLE + " 6 b8 12345 0040  3a   01 2001:db8::1 (truncated)\n"},
        {47, TITLE + " 6 b8 12345 0040  3a   01 2001:db8::1 (truncated)\n"},
        {48, TITLE + HEADER + "ICMPv6: (truncated)\n"},
        {49, TITLE + HEADER + "ICMPv6: type 128 (truncated)\n"},
        {53, TITLE + HEADER + "ICMPv6: type 128, code 0 (truncated)\n"},
        {55, TITLE + HEADER + "ICMPv6: type 128, code 0, id " + std::to_string(ID) + " (truncated)\n"},
        {56, TITLE + HEADER + ECHOQ},
    };
    for (const Cut &c : cuts) {
        const std::string head = "Time exceeded: Hop limit\n";
        const std::string out = capture([&] {
                                    options = OPT_NUMERIC;
                                    pr_icmp6h(std::span(full).first(c.len));
                                }).out;
        EXPECT_EQ(out, head + c.tail) << c.len;
    }
    // The header fields of the other types cut short.
    const Bytes big = error(2, 0, 1280, {}), prob = error(4, 1, 40, {}), unreach = error(1, 0, 0, {});
    EXPECT_EQ(capture([&] { pr_icmp6h(std::span(big).first(6)); }).out, "Packet too big: mtu= (truncated)\n");
    EXPECT_EQ(capture([&] { pr_icmp6h(std::span(prob).first(7)); }).out,
              "Parameter problem: Unrecognized Next Header, pointer (truncated)\n");
    EXPECT_EQ(capture([&] { pr_icmp6h(std::span(unreach).first(1)); }).out, " (truncated)\n");
    // A quoted UDP header shows its ports, as for IPv4.
    EXPECT_EQ(capture([&] { pr_icmp6h(error(1, 4, 0, quoted(17))); }).out,
              "Destination unreachable: Port unreachable\n" + TITLE + " 6 b8 12345 0040  11   01 2001:db8::1 2001:db8::2\n" +
                  "UDP: from port 40000, to port 53 (decimal)\n");
}
