// The search of -M probe, driven request by request without a socket: the
// sizes it tries against links that answer up to their MTU and drop the
// rest silently, what a Fragmentation Needed or Packet Too Big about one
// of its requests does, and what a crafted or cut one does not.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "bytes.h"
#include "capture.h"
#include "ping.h"

namespace {

constexpr int ID = 0x1234;

void target4()
{
    prober = PMTU_PROBE;
    targetfamily = AF_INET;
    whereto.sin_family = AF_INET;
    whereto.sin_addr.s_addr = inet_addr("192.0.2.2");
    echotype = 8;
    ident = ID;
}

void target6()
{
    prober = PMTU_PROBE;
    targetfamily = AF_INET6;
    whereto6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::2", &whereto6.sin6_addr);
    echotype = 128;
    ident = ID;
}

// One paced request as pinger counts it: its sequence number, its entry in
// the duplicate table cleared. Returns its size, header included, or 0 when
// the search is over.
int request(int hdr)
{
    if (!pmtunext())
        return 0;
    const unsigned seq = static_cast<std::uint16_t>(ntransmitted++);
    rcvd_tbl[seq % mx_dup_ck / 8] = static_cast<std::uint8_t>(rcvd_tbl[seq % mx_dup_ck / 8] & ~(1u << (seq % 8)));
    return datalen + 8 + hdr;
}

void answer(unsigned seq)
{
    rcvd_tbl[seq % mx_dup_ck / 8] = static_cast<std::uint8_t>(rcvd_tbl[seq % mx_dup_ck / 8] | 1u << (seq % 8));
}

// A Fragmentation Needed (IPv4) or Packet Too Big (IPv6) about the request
// seq with the MTU mtu, as the ICMP message from its type on.
Bytes toobig4(int seq, int mtu, std::uint32_t dst = inet_addr("192.0.2.2"), int id = ID)
{
    Bytes m(8 + 20 + 8, 0);
    m[0] = 3;
    m[1] = 4;
    m[6] = static_cast<std::uint8_t>(mtu >> 8);
    m[7] = static_cast<std::uint8_t>(mtu);
    m[8] = 0x45;
    m[8 + 9] = 1;
    std::memcpy(m.data() + 8 + 16, &dst, 4);
    m[28] = 8;
    const auto id16 = static_cast<std::uint16_t>(id), seq16 = static_cast<std::uint16_t>(seq);
    std::memcpy(m.data() + 28 + 4, &id16, 2);
    std::memcpy(m.data() + 28 + 6, &seq16, 2);
    return m;
}

Bytes toobig6(int seq, std::uint32_t mtu)
{
    Bytes m(8 + 40 + 8, 0);
    m[0] = 2;
    const std::uint32_t be = htonl(mtu);
    std::memcpy(m.data() + 4, &be, 4);
    m[8] = 0x60;
    m[8 + 6] = 58;
    inet_pton(AF_INET6, "2001:db8::2", m.data() + 8 + 24);
    m[48] = 128;
    const auto id16 = static_cast<std::uint16_t>(ID), seq16 = static_cast<std::uint16_t>(seq);
    std::memcpy(m.data() + 48 + 4, &id16, 2);
    std::memcpy(m.data() + 48 + 6, &seq16, 2);
    return m;
}

struct Result {
    std::vector<int> sizes; // tried, in order
    std::string out;
    int status;
};

// A search over a link that answers every request up to mtu bytes, after
// upper, the outgoing device's, at most 40 requests.
Result silent(int hdr, int upper, int mtu)
{
    Result r;
    Captured c = capture([&] {
        target4();
        pmtustart(hdr, upper);
        std::vector<int> sizes;
        for (int i = 0; i < 40; ++i) {
            const unsigned seq = static_cast<std::uint16_t>(ntransmitted);
            const int size = request(hdr);
            if (!size)
                break;
            std::printf("%d ", size);
            if (size <= mtu)
                answer(seq);
        }
        std::printf("|");
        std::exit(pmtuend());
    });
    const auto bar = c.out.find('|');
    for (std::size_t at = 0; at < bar;) {
        std::size_t next = c.out.find(' ', at);
        r.sizes.push_back(std::stoi(c.out.substr(at, next - at)));
        at = next + 1;
    }
    r.out = c.out.substr(bar + 1);
    r.status = c.status;
    return r;
}

} // namespace

// The device's MTU is tried first; a path that drops what is too large is
// bisected, two requests for each size that goes unanswered, until the
// bounds meet.
TEST(Pmtu, BisectsASilentPath)
{
    struct Case {
        int upper, mtu;
        std::string out;
        int status;
    } cases[] = {
        {1500, 1500, "path MTU to 192.0.2.2: 1500 bytes\n", 0},
        {1500, 1200, "path MTU to 192.0.2.2: 1200 bytes\n", 0},
        {1500, 28, "path MTU to 192.0.2.2: 28 bytes\n", 0},
        {1500, 29, "path MTU to 192.0.2.2: 29 bytes\n", 0},
        {1500, 1499, "path MTU to 192.0.2.2: 1499 bytes\n", 0},
        {0, 9000, "path MTU to 192.0.2.2: 9000 bytes\n", 0},       // no device MTU: the largest request first
        {70000, 65488, "path MTU to 192.0.2.2: 65488 bytes\n", 0}, // loopback: no larger request is made
        {1500, 27, "", 1},                                         // nothing answers
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("device " + std::to_string(c.upper) + ", path " + std::to_string(c.mtu));
        const Result r = silent(20, c.upper, c.mtu);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        ASSERT_FALSE(r.sizes.empty());
        EXPECT_EQ(r.sizes[0], c.upper > 0 && c.upper < 65488 ? c.upper : 65488);
        // Halves: about two requests a bit of the range.
        EXPECT_LE(r.sizes.size(), 36u);
        // Every size is tried twice unless its first request was answered.
        for (std::size_t i = 0; i < r.sizes.size(); ++i) {
            const bool first = i == 0 || r.sizes[i - 1] != r.sizes[i];
            const bool again = i + 1 < r.sizes.size() && r.sizes[i + 1] == r.sizes[i];
            EXPECT_EQ(again, r.sizes[i] > c.mtu && first) << "size " << r.sizes[i];
        }
    }
    // A path MTU just below the device's: 1500 twice, then the search goes by halves.
    const Result r = silent(20, 1500, 1200);
    const std::vector<int> head{1500, 1500, 763};
    EXPECT_EQ(std::vector<int>(r.sizes.begin(), r.sizes.begin() + 3), head);
}

// A Fragmentation Needed about the request lowers the bound to the MTU it
// names, which is tried next: found with the second request. One without
// an MTU (an old router), or with one no link has, only rules the size out.
TEST(Pmtu, FragmentationNeededNamesTheNextSize)
{
    struct Case {
        int mtu;     // named in the message
        int second;  // the size tried next
    } cases[] = {{1300, 1300}, {0, 763}, {67, 763}, {1500, 763}, {1600, 763}, {68, 68}};
    for (const Case &c : cases) {
        SCOPED_TRACE("mtu " + std::to_string(c.mtu));
        Captured got = capture([&] {
            target4();
            pmtustart(20, 1500);
            if (request(20) != 1500)
                std::exit(10);
            pmtuerror(toobig4(0, c.mtu));
            std::printf("%d", request(20));
        });
        EXPECT_EQ(got.out, std::to_string(c.second));
    }
}

// Only a message about one of the probe's recent requests to the target,
// whole up to the quoted sequence number, counts; every shorter cut of one
// is read within its bytes and changes nothing.
TEST(Pmtu, OnlyAWholeReportAboutOurRequestCounts)
{
    const Bytes ours = toobig4(0, 1300);
    struct Case {
        std::string name;
        Bytes msg;
        bool counts;
    } cases[] = {
        {"ours", ours, true},
        {"another target", toobig4(0, 1300, inet_addr("192.0.2.3")), false},
        {"another identifier", toobig4(0, 1300, inet_addr("192.0.2.2"), ID + 1), false},
        {"a request not sent", toobig4(7, 1300), false},
        {"another code", [&] { Bytes b = ours; b[1] = 1; return b; }(), false},
        {"an Echo Reply quoted", [&] { Bytes b = ours; b[28] = 0; return b; }(), false},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (std::size_t n = 0; n < ours.size(); ++n)
        all.push_back({"cut to " + std::to_string(n), Bytes(ours.begin(), ours.begin() + static_cast<long>(n)),
                       false});
    for (const Case &c : all) {
        SCOPED_TRACE(c.name);
        Captured got = capture([&] {
            target4();
            pmtustart(20, 1500);
            request(20);
            pmtuerror(c.msg);
            std::printf("%d", request(20));
        });
        EXPECT_EQ(got.out, c.counts ? "1300" : "1500"); // unanswered, the size is tried again
    }
}

// IPv6: the Packet Too Big's 32-bit MTU, never below the 1280 every link has.
TEST(Pmtu, PacketTooBig)
{
    struct Case {
        std::uint32_t mtu;
        int second;
    } cases[] = {{1400, 1400}, {1280, 1280}, {1279, 773}, {0x10000 + 1400, 773}};
    for (const Case &c : cases) {
        SCOPED_TRACE("mtu " + std::to_string(c.mtu));
        Captured got = capture([&] {
            target6();
            pmtustart(40, 1500);
            if (request(40) != 1500)
                std::exit(10);
            pmtuerror(toobig6(0, c.mtu));
            std::printf("%d", request(40));
        });
        EXPECT_EQ(got.out, std::to_string(c.second));
    }
}
