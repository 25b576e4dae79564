// Diagnostics of non-echo ICMP messages and the address text: crafted
// messages and the exact text they print.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <unistd.h>

#include "bytes.h"
#include "capture.h"
#include "netlab.h"
#include "ping.h"

namespace {

std::string run(const std::function<void()> &fn)
{
    Captured c = capture(fn);
    EXPECT_EQ(c.signal, 0);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "");
    return c.out;
}

std::string icmph(const Bytes &msg, int opts = OPT_NUMERIC)
{
    return run([&] {
        options = opts;
        pr_icmph(msg);
    });
}

const std::string TITLE = "Vr HL TOS  Len   ID Flg  off TTL Pro  cks      Src      Dst Data\n";

// A quoted UDP datagram, IHL 5, total length 92, DF, 192.0.2.1 -> 198.51.100.7,
// port 53 -> 40000, then payload bytes that are never shown.
const Bytes UDP5 = {0x45, 0x00, 0x00, 0x5c, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0xab, 0xcd,
                    0xc0, 0x00, 0x02, 0x01, 0xc6, 0x33, 0x64, 0x07, 0x00, 0x35, 0x9c, 0x40,
                    0x00, 0x48, 0x00, 0x00};
const std::string UDP5_TEXT = TITLE + " 4  5  00 005c 1234   2 0000  40  11 abcd 192.0.2.1  198.51.100.7 \n" +
                              "UDP: from port 53, to port 40000 (decimal)\n";

// A quoted TCP datagram, IHL 6 with a router alert option, flags 1 and
// offset 0xb9, port 8080 -> 22.
const Bytes TCP6 = {0x46, 0x10, 0x00, 0x60, 0xbe, 0xef, 0x20, 0xb9, 0x01, 0x06, 0x00, 0x00,
                    0xc0, 0x00, 0x02, 0x01, 0xc6, 0x33, 0x64, 0x07, 0x94, 0x04, 0x00, 0x00,
                    0x1f, 0x90, 0x00, 0x16};
const std::string TCP6_VALUES = " 4  6  10 0060 beef   1 00b9  01  06 0000 192.0.2.1  198.51.100.7 94040000\n";
const std::string TCP6_PORTS = "TCP: from port 8080, to port 22 (decimal)\n";

// An ICMP header of the given type and code, bytes 4 to 7 as given.
Bytes icmp(int type, int code, std::uint32_t rest = 0xc0000201)
{
    return {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(code), 0xff, 0xff,
            static_cast<std::uint8_t>(rest >> 24), static_cast<std::uint8_t>(rest >> 16),
            static_cast<std::uint8_t>(rest >> 8), static_cast<std::uint8_t>(rest)};
}

} // namespace

// Every row family of the message table. Each message carries the same
// quoted datagram: rows that quote print it, the others ignore it.
TEST(Icmph, MessageTable)
{
    struct Row {
        int type, code;
        std::uint32_t rest;
        const char *text;
        bool quotes;
    } rows[] = {
        {0, 0, 0, "Echo Reply\n", false},
        {0, 9, 0, "Echo Reply\n", false},
        {3, 0, 0, "Destination Net Unreachable\n", true},
        {3, 1, 0, "Destination Host Unreachable\n", true},
        {3, 2, 0, "Destination Protocol Unreachable\n", true},
        {3, 3, 0, "Destination Port Unreachable\n", true},
        {3, 4, 0, "frag needed and DF set\n", true},
        {3, 5, 0, "Source Route Failed\n", true},
        {3, 6, 0, "Dest Unreachable, Bad Code: 6\n", true},
        {3, 13, 0, "Dest Unreachable, Bad Code: 13\n", true},
        {3, 255, 0, "Dest Unreachable, Bad Code: 255\n", true},
        {4, 0, 0, "Source Quench\n", true},
        {4, 77, 0, "Source Quench\n", true},
        {5, 0, 0xc0000201, "Redirect Network(New addr: 0xc0000201)\n", true},
        {5, 1, 0xc0000201, "Redirect Host(New addr: 0xc0000201)\n", true},
        {5, 2, 0x0a000001, "Redirect Type of Service and Network(New addr: 0x0a000001)\n", true},
        {5, 3, 0xffffffff, "Redirect Type of Service and Host(New addr: 0xffffffff)\n", true},
        {5, 4, 0x00000000, "Redirect, Bad Code: 4(New addr: 0x00000000)\n", true},
        {5, 200, 0xc6336407, "Redirect, Bad Code: 200(New addr: 0xc6336407)\n", true},
        {8, 0, 0, "Echo Request\n", false},
        {8, 3, 0, "Echo Request\n", false},
        {11, 0, 0, "Time to live exceeded\n", true},
        {11, 1, 0, "Frag reassembly time exceeded\n", true},
        {11, 2, 0, "Time exceeded, Bad Code: 2\n", true},
        {11, 7, 0, "Time exceeded, Bad Code: 7\n", true},
        {12, 0, 0x0c000000, "Parameter problem: pointer = 0x0c\n", true},
        {12, 4, 0xff000000, "Parameter problem: pointer = 0xff\n", true},
        {12, 0, 0x00ffffff, "Parameter problem: pointer = 0x00\n", true},
        {13, 0, 0, "Timestamp\n", false},
        {14, 1, 0, "Timestamp Reply\n", false},
        {15, 0, 0, "Information Request\n", false},
        {16, 0, 0, "Information Reply\n", false},
        {17, 0, 0, "Address Mask Request\n", false},
        {18, 0, 0, "Address Mask Reply\n", false},
        {1, 0, 0, "Bad ICMP type: 1\n", false},
        {2, 3, 0, "Bad ICMP type: 2\n", false},
        {6, 0, 0, "Bad ICMP type: 6\n", false},
        {7, 0, 0, "Bad ICMP type: 7\n", false},
        {9, 0, 0, "Bad ICMP type: 9\n", false},
        {10, 0, 0, "Bad ICMP type: 10\n", false},
        {19, 0, 0, "Bad ICMP type: 19\n", false},
        {200, 0, 0, "Bad ICMP type: 200\n", false},
        {255, 255, 0, "Bad ICMP type: 255\n", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << r.type << " code " << r.code);
        std::string want = std::string(r.text) + (r.quotes ? UDP5_TEXT : "");
        EXPECT_EQ(icmph(cat({icmp(r.type, r.code, r.rest), UDP5})), want);
    }
}

// The quoted datagram: header length, options, ports, protocols, flags.
TEST(Icmph, QuotedDatagram)
{
    const std::string unreach = "Destination Port Unreachable\n";
    Bytes ihl4 = UDP5;
    ihl4[0] = 0x44; // ports are read 16 bytes in: from the destination address
    Bytes ihl0 = UDP5;
    ihl0[0] = 0x40;
    ihl0[9] = 6; // ports from the first bytes of the header itself
    Bytes icmpq = UDP5;
    icmpq[9] = 1;
    icmpq[6] = icmpq[7] = 0xff; // every flag and the largest offset
    Bytes ihl15(8 + 60 + 4, 0x00);
    ihl15[8] = 0x4f;
    for (int i = 0; i < 40; ++i)
        ihl15[8 + 20 + i] = static_cast<std::uint8_t>(i);
    std::string opts40;
    for (int i = 0; i < 40; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", i);
        opts40 += b;
    }
    struct Case {
        const char *name;
        Bytes quote;
        std::string want;
    } cases[] = {
        {"ihl 5 udp", UDP5, UDP5_TEXT},
        {"ihl 6 tcp", TCP6, TITLE + TCP6_VALUES + TCP6_PORTS},
        {"ihl 4 udp", ihl4,
         TITLE + " 4  4  00 005c 1234   2 0000  40  11 abcd 192.0.2.1  198.51.100.7 \n" +
             "UDP: from port 50739, to port 25607 (decimal)\n"},
        {"ihl 0 tcp", ihl0,
         TITLE + " 4  0  00 005c 1234   2 0000  40  06 abcd 192.0.2.1  198.51.100.7 \n" +
             "TCP: from port 16384, to port 92 (decimal)\n"},
        {"protocol 1", icmpq, TITLE + " 4  5  00 005c 1234   7 1fff  40  01 abcd 192.0.2.1  198.51.100.7 \n"},
        {"ihl 15 forty option bytes", Bytes(ihl15.begin() + 8, ihl15.end()),
         TITLE + " 4  f  00 0000 0000   0 0000  00  00 0000 0.0.0.0  0.0.0.0 " + opts40 + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(icmph(cat({icmp(3, 3), c.quote})), unreach + c.want);
        // pr_retip on its own prints the same quote.
        EXPECT_EQ(run([&] {
                      options = OPT_NUMERIC;
                      pr_retip(c.quote);
                  }),
                  c.want);
    }
}

// A message cut short inside its quote shows what arrived and the mark in
// place of the rest: inside the header, inside its options, inside the
// ports, and with nothing quoted at all.
TEST(Icmph, TruncatedQuote)
{
    const std::string unreach = "Destination Port Unreachable\n";
    const std::string head = " 4  6  10 0060 beef   1 00b9";
    const std::string nports = "TCP: (truncated)\n";
    struct Case {
        std::size_t quoted;
        std::string want;
    } cases[] = {
        {0, " (truncated)\n"},
        {1, TITLE + " 4  6 (truncated)\n"},
        {2, TITLE + " 4  6  10 (truncated)\n"},
        {3, TITLE + " 4  6  10 (truncated)\n"},
        {7, TITLE + " 4  6  10 0060 beef (truncated)\n"},
        // Without the protocol byte there is no port line.
        {9, TITLE + head + "  01 (truncated)\n"},
        {10, TITLE + head + "  01  06 (truncated)\n" + nports},
        {15, TITLE + head + "  01  06 0000 (truncated)\n" + nports},
        {19, TITLE + head + "  01  06 0000 192.0.2.1  (truncated)\n" + nports},
        {20, TITLE + head + "  01  06 0000 192.0.2.1  198.51.100.7  (truncated)\n" + nports},
        {22, TITLE + head + "  01  06 0000 192.0.2.1  198.51.100.7 9404 (truncated)\n" + nports},
        {24, TITLE + TCP6_VALUES + nports},
        {25, TITLE + TCP6_VALUES + nports},
        {26, TITLE + TCP6_VALUES + "TCP: from port 8080 (truncated)\n"},
        {27, TITLE + TCP6_VALUES + "TCP: from port 8080 (truncated)\n"},
        {28, TITLE + TCP6_VALUES + TCP6_PORTS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.quoted << " bytes quoted");
        Bytes msg = cat({icmp(3, 3), Bytes(TCP6.begin(), TCP6.begin() + static_cast<long>(c.quoted))});
        EXPECT_EQ(icmph(msg), unreach + c.want);
    }
}

// Messages shorter than their 8-byte header never come from the socket,
// but the printer stays inside them too and marks what is missing.
TEST(Icmph, ShorterThanHeader)
{
    struct Case {
        Bytes msg;
        const char *want;
    } cases[] = {
        {{}, " (truncated)\n"},
        {{3}, " (truncated)\n"},
        {{3, 1}, "Destination Host Unreachable\n (truncated)\n"},
        {{5, 1, 0, 0, 0xc0, 0, 2}, "Redirect Host (truncated)\n"},
        {{12, 0, 0, 0}, "Parameter problem: pointer = (truncated)\n"},
        {{12, 0, 0, 0, 0x0c}, "Parameter problem: pointer = 0x0c\n (truncated)\n"},
        {{0}, "Echo Reply\n"},
        {{200}, "Bad ICMP type: 200\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.msg.size() << " bytes");
        EXPECT_EQ(icmph(c.msg), c.want);
    }
}

// Under -n no lookup is made (127.0.0.1 has a name in the machine's hosts
// file), and every call reuses the one buffer.
TEST(PrAddr, NumericAndOneBuffer)
{
    EXPECT_EQ(run([] {
                  options = OPT_NUMERIC;
                  const char *first = pr_addr(htonl(0x7f000001));
                  std::printf("%s|", first);
                  const char *second = pr_addr(htonl(0xc6336407));
                  std::printf("%d|%s", first == second, first);
              }),
              "127.0.0.1|1|198.51.100.7");
}

// Names from a hosts file of the test's own: found, not found, too long;
// one never asked for is shown as its address.
TEST(PrAddr, Names)
{
    REQUIRE_ROOT();
    const std::string n78(78, 'a'), n79(79, 'b'), n200(200, 'c');
    const std::string hosts = "192.0.2.1 gw.test\n198.51.100.254 " + n78 + "\n198.51.100.253 " + n79 +
                              "\n192.0.2.9 " + n200 + "\n192.0.2.8 eight.test\n";
    struct Case {
        const char *addr;
        int opts;
        std::string want;
    } cases[] = {
        {"192.0.2.1", 0, "gw.test (192.0.2.1)"},
        {"192.0.2.1", OPT_NUMERIC, "192.0.2.1"},
        {"192.0.2.77", 0, "192.0.2.77"},
        // 78 characters plus " (198.51.100.254)" fill the 96 bytes exactly.
        {"198.51.100.254", 0, n78 + " (198.51.100.254)"},
        // One more is cut from the name; the address stays whole.
        {"198.51.100.253", 0, std::string(78, 'b') + " (198.51.100.253)"},
        {"192.0.2.9", 0, std::string(83, 'c') + " (192.0.2.9)"},
    };
    std::string out, why;
    ASSERT_TRUE(innetns(
        [&] {
            out = run([&] {
                // Names are asked for, and waited for, before they are printed.
                for (const auto &c : cases) {
                    const in_addr_t a = inet_addr(c.addr);
                    askname(AF_INET, &a);
                }
                waitnames();
                for (const auto &c : cases) {
                    options = c.opts;
                    std::printf("%s|", pr_addr(inet_addr(c.addr)));
                }
                // The text of the first call is gone after the second.
                options = 0;
                const char *first = pr_addr(inet_addr("192.0.2.1"));
                pr_addr(inet_addr("192.0.2.77"));
                std::printf("%s|", first);
                std::printf("%s|", pr_addr(inet_addr("192.0.2.8")));
            });
        },
        &why, hosts.c_str()))
        << why;
    std::string want;
    for (const auto &c : cases)
        want += c.want + "|";
    want += "192.0.2.77|192.0.2.8|";
    EXPECT_EQ(out, want);
}

// Every printer over every prefix of a few datagrams, each prefix in a
// buffer of exactly its own size, then random bytes: a read outside the
// view traps under the sanitizers and the span checks. No expected output.
TEST(Printers, SafeOnEveryPrefixAndRandomBytes)
{
    const std::vector<Bytes> samples = {
        cat({icmp(3, 3), TCP6}),
        cat({icmp(5, 1), UDP5}),
        cat({icmp(12, 0, 0x0c000000), UDP5}),
        cat({icmp(11, 0), Bytes{0x4f, 0x00, 0x00, 0x00}, Bytes(56, 0x07)}),
        // IP headers with options for the route report.
        cat({Bytes{0x4f}, Bytes(19, 0), Bytes{0x07, 0x27, 0x28}, Bytes(36, 0xc0), Bytes{0x00}}),
        cat({Bytes{0x4f}, Bytes(19, 0), Bytes{0x01, 0x83, 0x27, 0x04}, Bytes(36, 0x01)}),
        cat({Bytes{0x4f}, Bytes(19, 0), Bytes{0x07, 0xff, 0xff}, Bytes(37, 0xff)}),
    };
    auto each = [](std::span<const std::uint8_t> b) {
        // A fresh allocation of exactly b.size() bytes, so the sanitizer
        // sees the first byte past the view as outside.
        std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[b.size() ? b.size() : 1]);
        if (!b.empty())
            std::memcpy(copy.get(), b.data(), b.size());
        std::span<const std::uint8_t> v(copy.get(), b.size());
        for (int opts : {OPT_NUMERIC, OPT_NUMERIC | OPT_FLOOD}) {
            options = opts;
            pr_icmph(v);
            pr_retip(v);
            pr_iph(v);
            pr_options(v);
        }
    };
    Captured c = capture([&] {
        if (!std::freopen("/dev/null", "w", stdout))
            _exit(3);
        for (const auto &dg : samples)
            for (std::size_t n = 0; n <= dg.size(); ++n)
                each(std::span<const std::uint8_t>(dg).first(n));
        std::mt19937 rng(20260101);
        Bytes r;
        for (int i = 0; i < 20000; ++i) {
            r.resize(rng() % 80);
            for (auto &b : r)
                b = static_cast<std::uint8_t>(rng() & 1 ? rng() : (rng() % 2 ? 0x07 : 0x83));
            if (!r.empty() && rng() % 2)
                r[0] = static_cast<std::uint8_t>(0x40 | (r.size() / 4 & 0x0f));
            each(r);
        }
    }, 50);
    EXPECT_EQ(c.signal, 0) << c.err;
    EXPECT_EQ(c.status, 0) << c.err;
}
