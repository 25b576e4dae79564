// The search of -M probe, driven request by request without a socket: the
// sizes it tries against links that answer up to their MTU and drop the
// rest silently, what a Fragmentation Needed or Packet Too Big about one
// of its requests does, and what a crafted or cut one does not.
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <span>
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
// the duplicate table fresh. Returns its size, header included, or 0 when
// the search is over.
int request(int hdr)
{
    if (!pmtunext())
        return 0;
    const unsigned seq = static_cast<std::uint16_t>(ntransmitted++);
    rcvd_tbl[seq] = SENT;
    return datalen + 8 + hdr;
}

void answer(unsigned seq)
{
    rcvd_tbl[seq % mx_dup_ck] |= REPLIED;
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

// A path for the search: it answers every request up to mtu bytes that
// is not lost; a router before its smaller link names mtu in a
// Fragmentation Needed (Packet Too Big) about each larger request from the
// request router on (counted from 0; -1: a silent path); and
// told gives the requests (counted from 0) that a message naming an MTU
// is about, whatever their fate, as a forger sends it.
struct Path {
    int device;               // the outgoing device's MTU; 0 when unknown
    int mtu;                  // the largest size answered
    int router = -1;
    std::set<int> lost = {};  // requests left unanswered whatever their size
    std::map<int, int> told = {};
    bool six = false;
    int hdr = 0;              // the IP header; 0: the family's own
};

struct Result {
    std::vector<int> sizes; // tried, in order
    std::string out;
    int status;
};

Bytes toobig(const Path &p, int seq, int mtu)
{
    return p.six ? toobig6(seq, static_cast<std::uint32_t>(mtu)) : toobig4(seq, mtu);
}

// The search over the path, at most limit requests.
Result probe(const Path &p, int limit = 60)
{
    Result r;
    Captured c = capture([&] {
        const int hdr = p.hdr ? p.hdr : p.six ? 40 : 20;
        p.six ? target6() : target4();
        pmtustart(hdr, p.device);
        for (int i = 0; i < limit; ++i) {
            const unsigned seq = static_cast<std::uint16_t>(ntransmitted);
            const int size = request(hdr);
            if (!size)
                break;
            std::printf("%d ", size);
            if (size <= p.mtu && !p.lost.count(i))
                answer(seq);
            if (size > p.mtu && p.router >= 0 && i >= p.router)
                pmtuerror(toobig(p, static_cast<int>(seq), p.mtu));
            if (const auto t = p.told.find(i); t != p.told.end())
                pmtuerror(toobig(p, static_cast<int>(seq), t->second));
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
    r.out = bar == std::string::npos ? c.out : c.out.substr(bar + 1);
    r.status = c.status;
    return r;
}

std::string found(int mtu, const char *host = "192.0.2.2")
{
    return "path MTU to " + std::string(host) + ": " + std::to_string(mtu) + " bytes\n";
}

// A search and what it must do: every size in order, the line it ends with
// ("" for none, and then exit status 1).
struct Search {
    const char *name;
    Path path;
    std::vector<int> sizes;
    std::string out;
};

void check(std::span<const Search> cases)
{
    for (const Search &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = probe(c.path);
        EXPECT_EQ(r.sizes, c.sizes);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.out.empty() ? 1 : 0);
    }
}

} // namespace

// The device's MTU is tried first; a path that drops what is too large is
// bisected, two requests for each size that goes unanswered, until the
// size above the largest answered has failed after that answer came.
TEST(Pmtu, BisectsASilentPath)
{
    struct Case {
        int device, mtu;
        std::string out;
        int status;
    } cases[] = {
        {1500, 1500, found(1500), 0},
        {1500, 1200, found(1200), 0},
        {1500, 28, found(28), 0},
        {1500, 29, found(29), 0},
        {1500, 1499, found(1499), 0},
        {0, 9000, found(9000), 0}, // no device MTU: the largest request first
        {1500, 27, "", 1},         // nothing answers
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("device " + std::to_string(c.device) + ", path " + std::to_string(c.mtu));
        const Result r = probe({c.device, c.mtu});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        ASSERT_FALSE(r.sizes.empty());
        EXPECT_EQ(r.sizes[0], c.device > 0 ? c.device : 65488);
        // Halves: about two requests a bit of the range.
        EXPECT_LE(r.sizes.size(), 38u);
        // Every size is tried twice unless its first request was answered.
        for (std::size_t i = 0; i < r.sizes.size(); ++i) {
            const bool first = i == 0 || r.sizes[i - 1] != r.sizes[i];
            const bool again = i + 1 < r.sizes.size() && r.sizes[i + 1] == r.sizes[i];
            EXPECT_EQ(again, r.sizes[i] > c.mtu && first) << "size " << r.sizes[i];
        }
        if (c.status == 0 && c.mtu != c.device) { // the last: the size above the answer, failed twice
            ASSERT_GE(r.sizes.size(), 2u);
            {
                EXPECT_EQ(r.sizes.end()[-1], c.mtu + 1);
                EXPECT_EQ(r.sizes.end()[-2], c.mtu + 1);
            }
        }
    }
}

// Every size of a search over silent paths, in order: the device's MTU,
// then halves (a size above the midpoint when the one below was answered),
// each failure twice, and last the size above the answer, again when it
// failed before the answer came. Lost replies are outweighed by a later
// answer above them.
TEST(Pmtu, SilentSearchesInFull)
{
    const Search cases[] = {
        {"1200", {1500, 1200},
         {1500, 1500, 763, 1131, 1315, 1315, 1223, 1223, 1177, 1200, 1211, 1211, 1205, 1205, 1202, 1202, 1201, 1201},
         found(1200)},
        {"1499", {1500, 1499}, {1500, 1500, 763, 1131, 1315, 1407, 1453, 1476, 1488, 1494, 1497, 1498, 1499, 1500, 1500},
         found(1499)},
        {"the least", {1500, 28},
         {1500, 1500, 763, 763, 395, 395, 211, 211, 119, 119, 73, 73, 50, 50, 38, 38, 32, 32, 29, 29, 28, 29, 29},
         found(28)},
        {"nothing", {1500, 27},
         {1500, 1500, 763, 763, 395, 395, 211, 211, 119, 119, 73, 73, 50, 50, 38, 38, 32, 32, 29, 29, 28, 28}, ""},
        {"no device MTU", {0, 9000},
         {65488, 65488, 32757, 32757, 16392, 16392, 8209, 12300, 12300, 10254, 10254, 9231, 9231, 8720, 8975,
          9103, 9103, 9039, 9039, 9007, 9007, 8991, 8999, 9003, 9003, 9001, 9001, 9000, 9001, 9001},
         found(9000)},
        // Both tries of 1500 lost on a clean path: 1499 answered is no proof,
        // 1500 is tried again.
        {"1500 lost twice", {1500, 1500, -1, {0, 1}},
         {1500, 1500, 763, 1131, 1315, 1407, 1453, 1476, 1488, 1494, 1497, 1498, 1499, 1500}, found(1500)},
        // Both tries of 763 lost: the answer to 763 itself, later, reopens
        // the range above it.
        {"763 lost twice", {1500, 1300, -1, {2, 3}},
         {1500, 1500, 763, 763, 395, 579, 671, 717, 740, 751, 757, 760, 761, 762, 763, 1132, 1316, 1316, 1224, 1270,
          1293, 1304, 1304, 1298, 1301, 1301, 1299, 1300, 1301, 1301},
         found(1300)},
    };
    check(cases);
}

// A message names a size to try, and proves nothing: the size it names is
// tried next and, once answered, the size above it, which must fail too.
// A forged one about a request makes that size fail (unless it is
// answered as well) and costs the search a few requests; its MTU is never
// the answer unless the path bears it out.
TEST(Pmtu, AMessageIsAHint)
{
    const Search cases[] = {
        {"a router names its link", {1500, 1300, 0}, {1500, 1300, 1301}, found(1300)},
        {"a router names its link, the reply lost", {1500, 1300, 0, {1}}, {1500, 1300, 1300, 1301}, found(1300)},
        {"a forged 68 on a path of 1400", {1500, 1400, 1, {}, {{0, 68}}},
         {1500, 68, 69, 784, 1142, 1321, 1410, 1400, 1401}, found(1400)},
        {"a forged 68 on a silent path of 1400", {1500, 1400, -1, {}, {{0, 68}}},
         {1500, 68, 69, 784, 1142, 1321, 1410, 1410, 1365, 1387, 1398, 1404, 1404, 1401, 1401, 1399, 1400, 1401, 1401},
         found(1400)},
        // The largest MTU named about a request is tried first.
        {"a forged 68 besides each of the router's", {1500, 1400, 0, {}, {{0, 68}, {1, 68}, {2, 68}}},
         {1500, 1400, 1401}, found(1400)},
        {"a forged 1499 besides the router's", {1500, 1400, 0, {}, {{0, 1499}}}, {1500, 1499, 1400, 1401},
         found(1400)},
        // An answer outweighs a message about its request.
        {"a forged 1000 about an answered request", {1500, 1500, -1, {}, {{0, 1000}}}, {1500}, found(1500)},
        {"a forged 1000 about the hint's request", {1500, 1300, 0, {}, {{1, 1000}}}, {1500, 1300, 1301},
         found(1300)},
        // (and what ruled out the sizes above it is forgotten: 1500 is the bound again)
        {"a forged 1000 about a silent path's answered request", {1500, 1200, -1, {}, {{2, 1000}}},
         {1500, 1500, 763, 1132, 1316, 1316, 1224, 1224, 1178, 1201, 1201, 1189, 1195, 1198, 1199, 1200, 1201, 1201},
         found(1200)},
        {"IPv6: a forged 1280 on a path of 1400", {1500, 1400, 1, {}, {{0, 1280}}, true},
         {1500, 1280, 1281, 1390, 1445, 1400, 1401}, found(1400, "2001:db8::2")},
        {"IPv6: a router names its link", {1500, 1400, 0, {}, {}, true}, {1500, 1400, 1401},
         found(1400, "2001:db8::2")},
    };
    check(cases);
}

// A device whose MTU is above the largest request (loopback's 65536): an
// answer to the largest is all there is to say.
TEST(Pmtu, AtLeastTheLargestRequest)
{
    struct Case {
        Path path;
        std::string out;
    } cases[] = {
        {{65536, 65536}, "path MTU to 192.0.2.2: at least 65488 bytes\n"},
        {{65536, 65536, -1, {}, {}, false, 60}, "path MTU to 192.0.2.2: at least 65528 bytes\n"}, // -R
        {{65536, 65536, -1, {}, {}, true}, "path MTU to 2001:db8::2: at least 65508 bytes\n"},
        {{0, 65536}, "path MTU to 192.0.2.2: at least 65488 bytes\n"}, // no device MTU
        {{65488, 65536}, "path MTU to 192.0.2.2: 65488 bytes\n"},       // the device's own
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        const Result r = probe(c.path);
        EXPECT_EQ(r.sizes.size(), 1u);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 0);
    }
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
