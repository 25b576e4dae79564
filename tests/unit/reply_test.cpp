// Echo Reply processing: matching, trip times, duplicates, the reply line,
// the payload check, and what short or crafted datagrams do.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "bytes.h"
#include "capture.h"
#include "netlab.h"
#include "ping.h"

namespace {

constexpr int ID = 0x1234;
constexpr tv32 SENTAT{16777217, 0}; // bytes 01 00 00 01 00 00 00 00 in either byte order: the send time
constexpr tv32 NOW{16777217, 5000}; // 5 ms after SENTAT

sockaddr_in sender()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("192.0.2.2");
    return a;
}

// The prober state of a run toward target (dotted) with this datalen and
// the default pattern.
void setup(int len, int opts = 0, const char *target = "192.0.2.2")
{
    whereto.sin_family = AF_INET;
    whereto.sin_addr.s_addr = inet_addr(target);
    targetfamily = AF_INET;
    datalen = len;
    timing = len >= 8;
    ident = ID;
    options = opts;
    for (int k = 8; k < len; ++k)
        outpack[8 + k] = static_cast<std::uint8_t>(k % 256);
    // Every sequence number sent, at SENTAT.
    for (std::uint32_t &e : rcvd_tbl)
        e = sendmark(SENTAT);
}

// The duplicate-table entry that the send of seq at t leaves.
void sent(int seq, tv32 t)
{
    rcvd_tbl[seq] = sendmark(t);
}

// The checksum of the ICMP message of b (behind its header, as its first
// byte gives the length) made to hold, as a sender's would.
Bytes sealed(Bytes b)
{
    const std::size_t hlen = b.empty() ? 0 : (b[0] & 0x0fu) * 4;
    if (b.size() < hlen + 4)
        return b;
    b[hlen + 2] = b[hlen + 3] = 0;
    const std::uint16_t sum = in_cksum(std::span<const std::uint8_t>(b).subspan(hlen));
    std::memcpy(&b[hlen + 2], &sum, 2);
    return b;
}

// An IPv4 header of ihl words (version 4, the TTL at byte 8 where the
// header reaches it, zero options) and an Echo Reply carrying datalen data
// bytes: the send time, then the default pattern.
Bytes reply(int ihl, int ttl, int seq, int len = 56, tv32 sent = SENTAT, int id = ID, int type = 0)
{
    const std::size_t hlen = static_cast<std::size_t>(ihl) * 4;
    Bytes b(hlen + 8 + static_cast<std::size_t>(len), 0);
    if (hlen > 0)
        b[0] = static_cast<std::uint8_t>(0x40 | ihl);
    if (hlen > 8)
        b[8] = static_cast<std::uint8_t>(ttl);
    std::uint8_t *icp = b.data() + hlen;
    icp[0] = static_cast<std::uint8_t>(type);
    const auto id16 = static_cast<std::uint16_t>(id), seq16 = static_cast<std::uint16_t>(seq);
    std::memcpy(icp + 4, &id16, 2);
    std::memcpy(icp + 6, &seq16, 2);
    if (len >= 8)
        std::memcpy(icp + 8, &sent, 8);
    for (int k = 8; k < len; ++k)
        icp[8 + k] = static_cast<std::uint8_t>(k % 256);
    return b;
}

// b handed over as it is.
void packraw(const Bytes &b, tv32 now = NOW, const sockaddr_in &from = sender())
{
    pr_pack(std::span<const std::uint8_t>(b), b.size(), from, Arrival{now, {}});
}

// b with its checksum made to hold: whatever else it carries, it came as it was sent.
void pack(const Bytes &b, tv32 now = NOW, const sockaddr_in &from = sender())
{
    packraw(sealed(b), now, from);
}

// The first taken bytes of b, a datagram of b.size() bytes, as a receive
// into a buffer of that size hands it over.
void packcut(const Bytes &b, std::size_t taken)
{
    pr_pack(std::span<const std::uint8_t>(b).first(taken), b.size(), sender(), Arrival{NOW, {}});
}

sockaddr_in sender(const char *dotted)
{
    sockaddr_in a = sender();
    a.sin_addr.s_addr = inet_addr(dotted);
    return a;
}

// The counters, on standard error so standard output holds only what
// pr_pack printed.
void state()
{
    std::fflush(stdout);
    std::fprintf(stderr, "rx=%d rep=%d sum=%lld min=%lld max=%lld\n", nreceived, nrepeats,
                 static_cast<long long>(tsum), static_cast<long long>(tmin), static_cast<long long>(tmax));
}

// What the route report prints for this header, in a fresh process.
std::string route(const Bytes &b, std::size_t hlen, int opts)
{
    return capture([&] {
               options = opts;
               pr_options(std::span<const std::uint8_t>(b).first(hlen));
           })
        .out;
}

const std::string FRESH = "rx=0 rep=0 sum=0 min=9223372036854775807 max=-9223372036854775808\n";

} // namespace

// Subtraction with its single borrow and wrap-around, and the trip time
// that pr_pack makes of it: printed, summed and taken as minimum/maximum.
TEST(Reply, TripTimes)
{
    struct Case {
        tv32 now, sent, diff;
        std::int64_t ms; // cut toward zero, as -u's figures are
    };
    const Case cases[] = {
        {{10, 100}, {9, 900}, {0, 999200}, 999},
        {{5, 999}, {5, 0}, {0, 999}, 0},
        {{10, 0}, {10, 500000}, {-1, 500000}, -500},
        {{10, 0}, {10, 500500}, {-1, 499500}, -500}, // -500.5 ms: not -501
        {{10, 0}, {10, 300}, {-1, 999700}, 0},       // -0.3 ms
        {{7, 250000}, {3, 0}, {4, 250000}, 4250},
        {{INT32_MIN, 0}, {1, 0}, {INT32_MAX, 0}, 2147483647000},         // the seconds wrap, the product does not
        {{2147483, 647999}, {0, 0}, {2147483, 647999}, INT32_MAX},
        {{2147483, 648000}, {0, 0}, {2147483, 648000}, 2147483648},      // past 32 bits
        {{INT32_MAX, 999999}, {INT32_MIN, 0}, {-1, 999999}, 0},          // -1 us
        {{5, 0}, {0, 1000500}, {4, -500}, 3999},         // an echoed microsecond field out of range
    };
    for (const Case &c : cases) {
        tv32 d = c.now;
        tvsub(d, c.sent);
        EXPECT_EQ(d.sec, c.diff.sec) << c.now.sec << "," << c.now.usec;
        EXPECT_EQ(d.usec, c.diff.usec) << c.now.sec << "," << c.now.usec;

        const Captured r = capture([&] {
            setup(56);
            sent(1, c.sent);
            pack(reply(5, 64, 1, 56, c.sent), c.now);
            state();
        });
        const std::int64_t mn = c.ms, mx = c.ms; // the first timed reply is both
        EXPECT_EQ(r.out, "64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=" + std::to_string(c.ms) + " ms\n");
        EXPECT_EQ(r.err, "rx=1 rep=0 sum=" + std::to_string(c.ms) + " min=" +
                             std::to_string(mn) + " max=" + std::to_string(mx) + "\n");
    }
}

// An arrival that a set wall clock moved (the kernel's stamp brought to the
// monotonic clock by an offset read across a step of an hour) lies before
// the send or after the take of its datagram: its trip is bounded by them,
// to the microsecond under -u, and the round-trip figures take the bounded
// trip. An arrival between the two is kept as stamped; a send time later
// than the take, which this prober never sent, is bounded by the take alone.
TEST(Reply, TripLiesBetweenSendAndTake)
{
    constexpr std::int32_t HOUR = 3600;
    constexpr tv32 TOOK{16777217, 5400}; // taken 5.4 ms after SENTAT
    constexpr tv32 LATER{16777218, 0}, HALF{16777217, 500000}; // a send time 1 s after SENTAT; half of it
    struct Case {
        const char *what;
        tv32 sent, at, took;
        std::int32_t ms;
        const char *micro;
    } cases[] = {
        {"clock set back", SENTAT, {16777217 - HOUR, 3000}, TOOK, 0, "0.000"},
        {"clock set forward", SENTAT, {16777217 + HOUR, 500924}, TOOK, 5, "5.400"},
        {"as stamped", SENTAT, {16777217, 3000}, TOOK, 3, "3.000"},
        {"at the take", SENTAT, TOOK, TOOK, 5, "5.400"},
        {"sent after the take", LATER, {16777219, 0}, HALF, -500, "-500.000"},
        {"sent after the take, stamped before it", LATER, {16777217, 300000}, HALF, -700, "-700.000"},
    };
    for (const Case &c : cases) {
        for (int opts : {0, OPT_MICRO}) {
            const Captured r = capture([&] {
                setup(56, opts);
                sent(1, c.sent);
                const Bytes b = sealed(reply(5, 64, 1, 56, c.sent));
                pr_pack(std::span<const std::uint8_t>(b), b.size(), sender(), Arrival{c.at, {}, c.took});
                state();
            });
            const std::string time = opts ? std::string(c.micro) : std::to_string(c.ms);
            EXPECT_EQ(r.out, "64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=" + time + " ms\n") << c.what;
            const std::string ms = std::to_string(c.ms);
            EXPECT_EQ(r.err, "rx=1 rep=0 sum=" + ms + " min=" + ms + " max=" + ms + "\n") << c.what;
        }
    }
}

// The reply line gives the ICMP length, not the datagram's: 64 for the
// default datalen behind a 20- or a 60-byte header.
TEST(Reply, LineShowsIcmpLength)
{
    for (int ihl : {5, 15}) {
        const Bytes b = reply(ihl, 63, 7);
        const std::size_t hlen = static_cast<std::size_t>(ihl) * 4;
        const Captured r = capture([&] {
            setup(56);
            pack(b);
            state();
        });
        EXPECT_EQ(r.out, "64 bytes from 192.0.2.2: icmp_seq=7 ttl=63 time=5 ms" + route(b, hlen, 0) + "\n") << ihl;
        EXPECT_EQ(r.err, "rx=1 rep=0 sum=5 min=5 max=5\n") << ihl;
        EXPECT_EQ(r.status, 0);
    }
}

// The sequence number is shown unsigned, whatever its top bit.
TEST(Reply, HighSequenceNumber)
{
    const Captured r = capture([] {
        setup(56);
        pack(reply(5, 255, 65535));
    });
    EXPECT_EQ(r.out, "64 bytes from 192.0.2.2: icmp_seq=65535 ttl=255 time=5 ms\n");
}

// A reply to another process changes nothing and prints nothing, in any mode.
TEST(Reply, ForeignIdentifierIgnored)
{
    for (int opts : {0, OPT_VERBOSE, OPT_VERBOSE | OPT_FLOOD, OPT_QUIET | OPT_VERBOSE}) {
        const Captured r = capture([&] {
            setup(56, opts);
            pack(reply(5, 64, 1, 56, SENTAT, ID + 1));
            pack(reply(5, 64, 1, 56, SENTAT, 0x3412)); // ours, byte-swapped
            state();
            std::fprintf(stderr, "replied=%d\n", replied(1));
        });
        EXPECT_EQ(r.out, "") << opts;
        EXPECT_EQ(r.err, FRESH + "replied=0\n") << opts;
    }
}

// -u, -D and -a on a reply's line: the trip to the microsecond (signed,
// three decimals), the wall-clock time of the arrival before the line, a
// BEL at its start unless the reply is a duplicate; none of them in a
// flood, and the line of another message takes the time too.
TEST(Reply, MicrosecondsStampAndBell)
{
    const timeval WALL{1798216767, 898470};
    struct Case {
        int opts;
        tv32 now;
        const char *out;
    };
    const Case cases[] = {
        {OPT_MICRO, NOW, "64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=5.000 ms\n"
                         "64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=5.000 ms (DUP!)\n"},
        {OPT_MICRO, tv32{16777217, 183}, "64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=0.183 ms\n"
                                         "64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=0.183 ms (DUP!)\n"},
        {OPT_MICRO, tv32{16777216, 500000}, "64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=-500.000 ms\n"
                                            "64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=-500.000 ms (DUP!)\n"},
        {OPT_MICRO, tv32{16777216, 999700}, "64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=-0.300 ms\n"
                                            "64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=-0.300 ms (DUP!)\n"},
        {OPT_TIMESTAMP, NOW, "[1798216767.898470] 64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=5 ms\n"
                             "[1798216767.898470] 64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=5 ms (DUP!)\n"},
        {OPT_AUDIBLE, NOW, "\a64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=5 ms\n"
                           "64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=5 ms (DUP!)\n"},
        {OPT_TIMESTAMP | OPT_AUDIBLE | OPT_MICRO, tv32{16777217, 12500},
         "[1798216767.898470] \a64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=12.500 ms\n"
         "[1798216767.898470] 64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=12.500 ms (DUP!)\n"},
        {OPT_TIMESTAMP | OPT_AUDIBLE | OPT_MICRO | OPT_QUIET, NOW, ""},
        {OPT_TIMESTAMP | OPT_AUDIBLE | OPT_MICRO | OPT_FLOOD, NOW, "\b\b"},
    };
    for (const Case &c : cases) {
        const Captured r = capture([&] {
            setup(56, c.opts | OPT_NUMERIC);
            const Bytes b = sealed(reply(5, 64, 1));
            for (int k = 0; k < 2; ++k)
                pr_pack(std::span<const std::uint8_t>(b), b.size(), sender(), Arrival{c.now, WALL});
        });
        EXPECT_EQ(r.out, c.out) << c.opts;
    }
    const Bytes unreach = reply(5, 64, 1, 28, SENTAT, ID, 3);
    const Captured r = capture([&] {
        setup(56, OPT_VERBOSE | OPT_NUMERIC | OPT_TIMESTAMP | OPT_AUDIBLE);
        pr_pack(std::span<const std::uint8_t>(unreach), unreach.size(), sender(), Arrival{NOW, WALL});
    });
    EXPECT_EQ(r.out.rfind("[1798216767.898470] 36 bytes from 192.0.2.2: Destination Net Unreachable\n", 0), 0u)
        << r.out;
}

// A reply with our identifier counts only from the target; a broadcast
// (-b) or multicast target, or the unspecified address (this host), takes
// every sender. The others are not counted, and shown only under -v
// (below); other messages are reported whoever sent them.
TEST(Reply, OnlyFromTheTarget)
{
    struct Case {
        const char *target, *from;
        int opts;
        bool ours;
    };
    const Case cases[] = {
        {"192.0.2.2", "192.0.2.2", 0, true},
        {"192.0.2.2", "192.0.2.3", 0, false},
        {"192.0.2.2", "2.2.0.192", 0, false},
        {"192.0.2.255", "192.0.2.3", OPT_BROADCAST, true},
        {"192.0.2.2", "192.0.2.3", OPT_BROADCAST, true},
        {"224.0.0.1", "192.0.2.3", 0, true},
        {"239.255.255.255", "192.0.2.3", 0, true},
        {"223.255.255.255", "192.0.2.3", 0, false},
        {"240.0.0.0", "192.0.2.3", 0, false},
        {"0.0.0.0", "127.0.0.1", 0, true},
    };
    for (const Case &c : cases) {
        const Captured r = capture([&] {
            setup(56, c.opts | OPT_NUMERIC, c.target);
            pack(reply(5, 64, 1), NOW, sender(c.from));
            state();
        });
        EXPECT_EQ(r.out, c.ours ? std::string("64 bytes from ") + c.from + ": icmp_seq=1 ttl=64 time=5 ms\n" : "")
            << c.target << " " << c.from;
        EXPECT_EQ(r.err, c.ours ? "rx=1 rep=0 sum=5 min=5 max=5\n" : FRESH) << c.target << " " << c.from;
    }
    const Bytes unreach = reply(5, 64, 1, 28, SENTAT, ID, 3);
    const Captured r = capture([&] {
        setup(56, OPT_VERBOSE | OPT_NUMERIC);
        pack(unreach, NOW, sender("198.51.100.1"));
    });
    EXPECT_EQ(r.out.rfind("36 bytes from 198.51.100.1: Destination Net Unreachable\n", 0), 0u) << r.out;
}

// The second reply to one request is a duplicate: marked, counted apart,
// and its time still enters the statistics.
TEST(Reply, Duplicate)
{
    const Captured r = capture([] {
        setup(56);
        pack(reply(5, 64, 3), tv32{16777217, 10000});
        pack(reply(5, 64, 3), tv32{16777217, 20000});
        state();
    });
    EXPECT_EQ(r.out, "64 bytes from 192.0.2.2: icmp_seq=3 ttl=64 time=10 ms\n"
                     "64 bytes from 192.0.2.2: icmp_seq=3 ttl=64 time=20 ms (DUP!)\n");
    EXPECT_EQ(r.err, "rx=1 rep=1 sum=30 min=10 max=20\n");
}

// Every sequence number has an entry of its own: 5, 1029 and 65535 are
// told apart, and a send of a number makes its entry fresh again. A reply
// to a number never sent, or one that echoes another send time than the
// request of that number carried (another prober's, with the same
// identifier), changes nothing and prints nothing, -v or not.
TEST(Reply, EntryPerSequenceNumber)
{
    constexpr tv32 OTHER{16777217, 1}; // a microsecond off SENTAT
    for (int opts : {0, OPT_VERBOSE}) {
        const Captured r = capture([&] {
            setup(56, opts);
            pack(reply(5, 64, 5));
            pack(reply(5, 64, 1029));
            pack(reply(5, 64, 65535));
            pack(reply(5, 64, 1029));
            sent(1029, SENTAT); // the next request of that number
            pack(reply(5, 64, 1029));
            rcvd_tbl[7] = 0; // never sent
            pack(reply(5, 64, 7));
            pack(reply(5, 64, 8, 56, OTHER));
            sent(9, OTHER);
            pack(reply(5, 64, 9));
            state();
            std::fprintf(stderr, "%d %d %d\n", replied(7), replied(8), replied(9));
        });
        EXPECT_EQ(r.out, "64 bytes from 192.0.2.2: icmp_seq=5 ttl=64 time=5 ms\n"
                         "64 bytes from 192.0.2.2: icmp_seq=1029 ttl=64 time=5 ms\n"
                         "64 bytes from 192.0.2.2: icmp_seq=65535 ttl=64 time=5 ms\n"
                         "64 bytes from 192.0.2.2: icmp_seq=1029 ttl=64 time=5 ms (DUP!)\n"
                         "64 bytes from 192.0.2.2: icmp_seq=1029 ttl=64 time=5 ms\n")
            << opts;
        EXPECT_EQ(r.err, "rx=4 rep=1 sum=25 min=5 max=5\n0 0 0\n") << opts;
    }
    // An untimed run has no send time to compare: a number sent is enough.
    const Captured r = capture([] {
        setup(7);
        rcvd_tbl[2] = 0;
        rcvd_tbl[3] = SENT;
        pack(reply(5, 64, 2, 7));
        pack(reply(5, 64, 3, 7));
        state();
    });
    EXPECT_EQ(r.out, "15 bytes from 192.0.2.2: icmp_seq=3 ttl=64\n");
    EXPECT_EQ(r.err, "rx=1 rep=0 sum=0 min=9223372036854775807 max=-9223372036854775808\n");
}

// A reply whose checksum fails was damaged on the way: its line says so,
// with no time (its send time may be what was damaged) and, under -v, the
// dump of its data; it is not counted, timed or marked, so the reply that
// comes whole after it counts. Quiet and flood show nothing of it, nor
// does -v for one from another address. A datagram larger than the
// buffer, whose checksum cannot be taken, is taken as it is (above).
TEST(Reply, DamagedChecksum)
{
    Bytes bad = sealed(reply(5, 64, 0));
    bad[20 + 8 + 1] ^= 0x01; // one bit of the send time
    Bytes badseq = sealed(reply(5, 64, 0));
    badseq[20 + 6] = 64; // a number never sent
    // The data as it came: the send time (the second byte flipped or not), then the pattern.
    const auto dumped = [](bool flipped) {
        std::string d;
        for (int k = 0; k < 56; ++k) {
            char x[8];
            const int v = k < 8 ? (k == 0 || k == 3 || (k == 1 && flipped) ? 1 : 0) : k;
            std::snprintf(x, sizeof x, "%s%x ", k % 32 == 0 ? "\n\t" : "", v);
            d += x;
        }
        return d;
    };
    struct Case {
        int opts;
        const char *from;
        std::string out;
    };
    const std::string line = "64 bytes from 192.0.2.2: icmp_seq=0 ttl=64 (BAD CHECKSUM!)";
    const std::string whole = "64 bytes from 192.0.2.2: icmp_seq=0 ttl=64 time=5 ms\n";
    const Case cases[] = {
        {0, "192.0.2.2", line + "\n" + "64 bytes from 192.0.2.2: icmp_seq=64 ttl=64 (BAD CHECKSUM!)\n" + whole},
        {OPT_VERBOSE, "192.0.2.2", line + dumped(true) + "\n" +
                                       "64 bytes from 192.0.2.2: icmp_seq=64 ttl=64 (BAD CHECKSUM!)" + dumped(false) +
                                       "\n" + whole},
        {OPT_AUDIBLE, "192.0.2.2", line + "\n" + "64 bytes from 192.0.2.2: icmp_seq=64 ttl=64 (BAD CHECKSUM!)\n\a" + whole},
        {OPT_QUIET, "192.0.2.2", ""},
        {OPT_FLOOD, "192.0.2.2", "\b"},
        {OPT_VERBOSE, "192.0.2.3", whole},
    };
    for (const Case &c : cases) {
        const Captured r = capture([&] {
            setup(56, c.opts | OPT_NUMERIC);
            packraw(bad, NOW, sender(c.from));
            packraw(badseq, NOW, sender(c.from));
            state();
            pack(reply(5, 64, 0), NOW, sender("192.0.2.2"));
            state();
        });
        EXPECT_EQ(r.out, c.out) << c.opts << " " << c.from;
        EXPECT_EQ(r.err, FRESH + "rx=1 rep=0 sum=5 min=5 max=5\n") << c.opts << " " << c.from;
    }
}

// Under -v a reply to one of our requests from another address than the
// target's (a host that answers from another of its addresses) shows its
// usual line, marked, and is not counted, timed or marked in the table;
// without -v, quiet or in a flood it shows nothing. A reply from there
// that answers no request of ours shows nothing either.
TEST(Reply, FromAnotherAddress)
{
    const std::string mark = " (from another address: not counted)";
    Bytes damaged = reply(5, 64, 1);
    damaged[20 + 8 + 20] = 0;
    struct Case {
        int opts;
        std::string out;
    };
    const Case cases[] = {
        {0, ""},
        {OPT_VERBOSE, "64 bytes from 192.0.2.3: icmp_seq=1 ttl=64 time=5 ms" + mark + "\n"
                      "64 bytes from 192.0.2.3: icmp_seq=1 ttl=64 time=5 ms" + mark +
                      "\nwrong data byte #20 should be 0x14 but was 0x0"
                      "\n\t1 0 0 1 0 0 0 0 8 9 a b c d e f 10 11 12 13 0 15 16 17 18 19 1a 1b 1c 1d 1e 1f "
                      "\n\t20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f 30 31 32 33 34 35 36 37 \n"},
        {OPT_VERBOSE | OPT_MICRO | OPT_AUDIBLE, "64 bytes from 192.0.2.3: icmp_seq=1 ttl=64 time=5.000 ms" + mark +
                                                    "\n"},
        {OPT_VERBOSE | OPT_QUIET, ""},
        {OPT_VERBOSE | OPT_FLOOD, ""},
    };
    for (const Case &c : cases) {
        const Captured r = capture([&] {
            setup(56, c.opts | OPT_NUMERIC);
            pack(reply(5, 64, 1), NOW, sender("192.0.2.3"));
            if (!(c.opts & OPT_MICRO))
                pack(damaged, NOW, sender("192.0.2.3"));
            rcvd_tbl[2] = 0;
            pack(reply(5, 64, 2), NOW, sender("192.0.2.3"));
            state();
            std::fprintf(stderr, "replied=%d\n", replied(1));
        });
        EXPECT_EQ(r.out, c.out) << c.opts;
        EXPECT_EQ(r.err, FRESH + "replied=0\n") << c.opts;
    }
}

// Quiet: replies are counted, timed and marked, and nothing is printed,
// not even for a damaged payload.
TEST(Reply, QuietCountsWithoutOutput)
{
    const Captured r = capture([] {
        setup(56, OPT_QUIET);
        Bytes bad = reply(5, 64, 2);
        bad[20 + 8 + 20] = 0;
        pack(reply(5, 64, 1));
        pack(reply(5, 64, 1), tv32{16777217, 9000});
        pack(bad);
        state();
    });
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "rx=2 rep=1 sum=19 min=5 max=9\n");
}

// Flood: one backspace per matched reply, duplicates included, written
// straight to descriptor 1; no line, no data check, no newline.
TEST(Reply, FloodOneBackspacePerReply)
{
    const Captured r = capture([] {
        setup(56, OPT_FLOOD);
        Bytes bad = reply(5, 64, 2);
        bad[20 + 8 + 20] = 0;
        pack(reply(5, 64, 1));
        pack(reply(5, 64, 1));
        pack(bad);
        pack(reply(5, 64, 3, 56, SENTAT, ID + 1));
        state();
    });
    EXPECT_EQ(r.out, "\b\b\b");
    EXPECT_EQ(r.err, "rx=2 rep=1 sum=15 min=5 max=5\n");
}

// A damaged payload: the first difference is reported with the expected
// and the received byte, then the whole received data is dumped, 32 bytes
// to a row from data offset 0; a later difference only shows in the dump.
// The reply still counts, and a duplicate is checked as well.
TEST(Reply, DamagedPayload)
{
    const Captured r = capture([] {
        setup(56);
        Bytes b = reply(5, 64, 4);
        b[20 + 8 + 20] = 0;
        b[20 + 8 + 40] = 0xff;
        pack(b);
        pack(b);
        state();
    });
    const std::string report = "\nwrong data byte #20 should be 0x14 but was 0x0"
                               "\n\t1 0 0 1 0 0 0 0 8 9 a b c d e f 10 11 12 13 0 15 16 17 18 19 1a 1b 1c 1d 1e 1f "
                               "\n\t20 21 22 23 24 25 26 27 ff 29 2a 2b 2c 2d 2e 2f 30 31 32 33 34 35 36 37 ";
    EXPECT_EQ(r.out, "64 bytes from 192.0.2.2: icmp_seq=4 ttl=64 time=5 ms" + report + "\n" +
                         "64 bytes from 192.0.2.2: icmp_seq=4 ttl=64 time=5 ms (DUP!)" + report + "\n");
    EXPECT_EQ(r.err, "rx=1 rep=1 sum=10 min=5 max=5\n");
}

// A difference in the last byte is found, and the dump of a long reply
// starts a row at every 32nd data byte.
TEST(Reply, DataCheckLastByte)
{
    const Captured r = capture([] {
        setup(100);
        Bytes b = reply(5, 64, 0, 100);
        b[20 + 8 + 99] = 0x7f;
        pack(b);
    });
    std::string dump = "\n\t1 0 0 1 0 0 0 0 ";
    for (int k = 8; k < 100; ++k) {
        char x[8];
        std::snprintf(x, sizeof x, "%s%x ", k % 32 == 0 ? "\n\t" : "", k == 99 ? 0x7f : k);
        dump += x;
    }
    EXPECT_EQ(r.out, "108 bytes from 192.0.2.2: icmp_seq=0 ttl=64 time=5 ms"
                     "\nwrong data byte #99 should be 0x63 but was 0x7f" +
                         dump + "\n");
}

// Datagrams cut short. Below header length + 8 bytes: dropped, reported
// only in verbose mode with the whole length. From header length + 8 on:
// processed; a reply too short for the send time is counted but not timed;
// one with fewer data bytes than datalen shows only its length.
TEST(Reply, ShortDatagrams)
{
    struct Case {
        int ihl;
        std::size_t keep;     // bytes of the datagram handed over
        int opts;
        const char *out, *err;
    };
    const Case cases[] = {
        {5, 27, OPT_VERBOSE, "", "ping: packet too short (27 bytes) from 192.0.2.2\n"},
        {5, 27, 0, "", ""},
        {15, 67, OPT_VERBOSE, "", "ping: packet too short (67 bytes) from 192.0.2.2\n"},
        {5, 28, OPT_VERBOSE, "8 bytes from 192.0.2.2: icmp_seq=9 ttl=64\n", nullptr},
        {5, 35, 0, "15 bytes from 192.0.2.2: icmp_seq=9 ttl=64\n", nullptr},
        {5, 36, 0, "16 bytes from 192.0.2.2: icmp_seq=9 ttl=64 time=5 ms\n", nullptr},
        {5, 60, 0, "40 bytes from 192.0.2.2: icmp_seq=9 ttl=64 time=5 ms\n", nullptr},
        {5, 83, 0, "63 bytes from 192.0.2.2: icmp_seq=9 ttl=64 time=5 ms\n", nullptr},
    };
    for (const Case &c : cases) {
        Bytes b = reply(c.ihl, 64, 9);
        b.resize(c.keep);
        const Captured r = capture([&] {
            setup(56, c.opts);
            pack(b);
            pack(b); // a second one is still caught as a duplicate
            state();
        });
        const bool timed = c.keep >= static_cast<std::size_t>(c.ihl) * 4 + 16;
        if (c.err) {
            EXPECT_EQ(r.out, "") << c.keep;
            EXPECT_EQ(r.err, std::string(c.err) + c.err + FRESH) << c.keep;
            continue;
        }
        std::string dup = c.out;
        dup.insert(dup.size() - 1, " (DUP!)");
        EXPECT_EQ(r.out, c.out + dup) << c.keep;
        EXPECT_EQ(r.err, timed ? "rx=1 rep=1 sum=10 min=5 max=5\n" : "rx=1 rep=1 sum=0 min=9223372036854775807 max=-9223372036854775808\n")
            << c.keep;
    }
}

// A datagram larger than the receive buffer is shown with its own length;
// the data check and the dump read only the bytes taken, and the rest is
// not looked at. The same for another message under -v.
TEST(Reply, OwnLengthOfATruncatedDatagram)
{
    Bytes big = reply(5, 64, 1, 936); // 964 bytes in all, 944 of ICMP
    Bytes cutdamage = big;
    cutdamage[20 + 8 + 300] ^= 0xff;   // beyond what is taken
    Bytes damaged = big;
    damaged[20 + 8 + 50] ^= 0xff;      // within it
    Bytes unreach = reply(5, 64, 1, 1000, SENTAT, ID, 3);
    const Captured r = capture([&] {
        setup(56, OPT_VERBOSE | OPT_NUMERIC);
        packcut(big, 192);
        packcut(cutdamage, 192);
        sent(1, SENTAT);
        packcut(damaged, 192);
        packcut(unreach, 192);
        state();
    });
    std::string dump;
    for (int k = 0; k < 56; ++k) {
        char x[8];
        const int v = k < 8 ? (k == 0 || k == 3 ? 1 : 0) : k == 50 ? (50 ^ 0xff) : k;
        std::snprintf(x, sizeof x, "%s%x ", k % 32 == 0 ? "\n\t" : "", v);
        dump += x;
    }
    const std::size_t line = r.out.find("1008 bytes from 192.0.2.2: Destination Net Unreachable\n");
    EXPECT_EQ(r.out.substr(0, line), "944 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=5 ms\n"
                                     "944 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=5 ms (DUP!)\n"
                                     "944 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=5 ms"
                                     "\nwrong data byte #50 should be 0x32 but was 0xcd" +
                                         dump + "\n");
    EXPECT_NE(line, std::string::npos) << r.out;
    EXPECT_EQ(r.err, "rx=2 rep=1 sum=15 min=5 max=5\n");
}

// A short reply still has the bytes it carries checked, and its dump lists
// only those.
TEST(Reply, ShortReplyDamaged)
{
    Bytes b = reply(5, 64, 2);
    b.resize(20 + 8 + 34);
    b[20 + 8 + 33] = 0;
    const Captured r = capture([&] {
        setup(56);
        pack(b);
    });
    EXPECT_EQ(r.out, "42 bytes from 192.0.2.2: icmp_seq=2 ttl=64 time=5 ms"
                     "\nwrong data byte #33 should be 0x21 but was 0x0"
                     "\n\t1 0 0 1 0 0 0 0 8 9 a b c d e f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f "
                     "\n\t20 0 \n");
}

// datalen 7: no send time, so no time and no check; datalen 8: the time,
// and nothing to compare even when the reply carries more.
TEST(Reply, SmallDatalen)
{
    const Captured r = capture([] {
        setup(7);
        Bytes b = reply(5, 64, 1, 7);
        b[20 + 8 + 3] = 0xaa;
        pack(b);
        state();
        setup(8);
        Bytes c = reply(5, 64, 2, 8);
        c.push_back(0xee);
        pack(c);
        state();
    });
    EXPECT_EQ(r.out, "15 bytes from 192.0.2.2: icmp_seq=1 ttl=64\n"
                     "17 bytes from 192.0.2.2: icmp_seq=2 ttl=64 time=5 ms\n");
    EXPECT_EQ(r.err, "rx=1 rep=0 sum=0 min=9223372036854775807 max=-9223372036854775808\n"
                     "rx=2 rep=0 sum=5 min=5 max=5\n");
}

// Crafted header lengths below 20: the ICMP part starts where the header
// length says, and byte 8 is the TTL shown when the datagram holds it.
// Nothing outside the datagram is read (checked spans trap otherwise).
TEST(Reply, HeaderShorterThanTwentyBytes)
{
    // IHL 0: the ICMP message starts at byte 0, which is also the type.
    Bytes ihl0(8, 0);
    const std::uint16_t id = ID, seq = 3;
    std::memcpy(ihl0.data() + 4, &id, 2);
    std::memcpy(ihl0.data() + 6, &seq, 2);
    // IHL 1: a 4-byte header; byte 8 is the identifier's first byte.
    Bytes ihl1 = reply(1, 0, 4, 8);
    // IHL 2: byte 8 is the ICMP type.
    Bytes ihl2 = reply(2, 0, 5, 0);
    const Captured r = capture([&] {
        setup(56, OPT_VERBOSE);
        pack(ihl0);
        pack(ihl1);
        pack(ihl2);
        pack(Bytes(7, 0));
        pack(Bytes{});
        state();
    });
    EXPECT_EQ(r.out, "8 bytes from 192.0.2.2: icmp_seq=3" + route(ihl0, 0, OPT_VERBOSE) + "\n" +
                         "16 bytes from 192.0.2.2: icmp_seq=4 ttl=" + std::to_string(ihl1[8]) + " time=5 ms" +
                         route(ihl1, 4, OPT_VERBOSE) + "\n" + "8 bytes from 192.0.2.2: icmp_seq=5 ttl=0" +
                         route(ihl2, 8, OPT_VERBOSE) + "\n");
    EXPECT_EQ(r.err, "ping: packet too short (7 bytes) from 192.0.2.2\n"
                     "ping: packet too short (0 bytes) from 192.0.2.2\n"
                     "rx=3 rep=0 sum=5 min=5 max=5\n");
}

// Other ICMP messages: silent without verbose; with it, the length and the
// sender, then the description of the message, then the route report and
// the newline, quiet or not; flood leaves the newline out. No counter moves.
TEST(Reply, OtherMessagesVerbose)
{
    const Bytes b = reply(5, 64, 1, 28, SENTAT, ID, 3); // a Destination Unreachable, 36 ICMP bytes
    const auto icp = std::span<const std::uint8_t>(b).subspan(20);
    struct Case {
        int opts;
        bool shown, newline;
    };
    const Case cases[] = {
        {OPT_NUMERIC, false, false},
        {OPT_NUMERIC | OPT_QUIET, false, false},
        {OPT_NUMERIC | OPT_VERBOSE, true, true},
        {OPT_NUMERIC | OPT_VERBOSE | OPT_QUIET, true, true},
        {OPT_NUMERIC | OPT_VERBOSE | OPT_FLOOD, true, false},
    };
    for (const Case &c : cases) {
        const std::string desc = capture([&] {
                                     options = c.opts;
                                     pr_icmph(icp);
                                 }).out;
        const Captured r = capture([&] {
            setup(56, c.opts);
            pack(b);
            state();
        });
        const std::string want =
            c.shown ? "36 bytes from 192.0.2.2: " + desc + route(b, 20, c.opts) + (c.newline ? "\n" : "") : "";
        EXPECT_EQ(r.out, want) << c.opts;
        EXPECT_EQ(r.err, FRESH) << c.opts;
    }
}

// Without -n the sender of another message is shown by name (the echo
// line keeps the dotted form).
TEST(Reply, OtherMessagesShowSenderName)
{
    REQUIRE_ROOT();
    const Bytes b = reply(5, 64, 1, 28, SENTAT, ID, 3);
    const auto icp = std::span<const std::uint8_t>(b).subspan(20);
    Captured r, desc;
    std::string why;
    ASSERT_TRUE(innetns(
        [&] {
            desc = capture([&] {
                options = OPT_VERBOSE;
                pr_icmph(icp);
            });
            r = capture([&] {
                setup(56, OPT_VERBOSE);
                pack(b);
                pack(reply(5, 64, 1));
            });
        },
        &why, "192.0.2.2 peer.test\n"))
        << why;
    EXPECT_EQ(r.out, "36 bytes from peer.test (192.0.2.2): " + desc.out + route(b, 20, OPT_VERBOSE) + "\n" +
                         "64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=5 ms\n");
}

// The round-trip line of the summary is made of the replies that were
// timed, duplicates among them, and only of those: a reply too short to
// carry the send time adds nothing to it, not even to the divisor. The
// figures are signed, and the sum does not wrap.
TEST(Reply, SummaryCountsTimedRepliesOnly)
{
    struct Trip {
        int seq;
        std::size_t icmplen; // bytes of ICMP message handed over (64 whole, 8 untimed)
        tv32 now;            // arrival, with the send time SENTAT
    };
    constexpr tv32 AT100{16777217, 100000}, AT10{16777217, 10000}, AT20{16777217, 20000};
    constexpr tv32 EARLY700{16777216, 300000}, EARLY1500{16777215, 500000}, AT200{16777217, 200000};
    constexpr tv32 EARLY500{16777216, 500000};
    constexpr tv32 LONGEST{16777217 + 2147483, 647000}; // 2147483647 ms
    struct Case {
        const char *what;
        std::vector<Trip> trips;
        const char *tail; // counts line from the loss on, and the round-trip line if any
    };
    const Case cases[] = {
        {"all untimed", {{0, 8, NOW}, {1, 8, NOW}}, "0% packet loss\n"},
        {"one timed, one untimed", {{0, 64, AT100}, {1, 8, NOW}}, "0% packet loss\nround-trip min/avg/max = 100/100/100 ms\n"},
        {"a reply and its duplicate", {{0, 64, AT10}, {0, 64, AT20}, {1, 8, NOW}},
         "+1 duplicates, 0% packet loss\nround-trip min/avg/max = 10/15/20 ms\n"},
        {"all negative", {{0, 64, EARLY500}, {1, 64, EARLY500}},
         "0% packet loss\nround-trip min/avg/max = -500/-500/-500 ms\n"},
        {"negative sum", {{0, 64, EARLY1500}, {1, 64, EARLY700}, {2, 64, AT200}},
         "0% packet loss\nround-trip min/avg/max = -1500/-666/200 ms\n"},
        {"sum beyond 32 bits", {{0, 64, LONGEST}, {1, 64, LONGEST}, {2, 64, LONGEST}},
         "0% packet loss\nround-trip min/avg/max = 2147483647/2147483647/2147483647 ms\n"},
    };
    for (const Case &c : cases) {
        int distinct = 0;
        for (std::size_t i = 0; i < c.trips.size(); ++i)
            distinct += i == 0 || c.trips[i].seq != c.trips[i - 1].seq;
        const Captured r = capture([&] {
            setup(56, OPT_QUIET);
            hostname = "192.0.2.2";
            ntransmitted = distinct;
            for (const Trip &t : c.trips) {
                Bytes b = reply(5, 64, t.seq);
                b.resize(20 + t.icmplen);
                pack(b, t.now);
            }
            finish();
        });
        const std::string n = std::to_string(distinct);
        EXPECT_EQ(r.out, "\n--- 192.0.2.2 ping statistics ---\n" + n + " packets transmitted, " + n +
                             " packets received, " + c.tail)
            << c.what;
        EXPECT_EQ(r.status, 0) << c.what;
    }
}
