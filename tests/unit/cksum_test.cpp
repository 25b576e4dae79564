// The Internet checksum and the requests pinger builds with it.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include <sys/mman.h>

#include "capture.h"
#include "ping.h"

namespace {

// The two bytes in_cksum's result puts into a message, stored as pinger stores it.
std::vector<std::uint8_t> stored(std::vector<std::uint8_t> bytes)
{
    std::uint16_t sum = in_cksum(bytes);
    std::vector<std::uint8_t> two(2);
    std::memcpy(two.data(), &sum, 2);
    return two;
}

// RFC 1071 done the slow way, in network order: big-endian words, the odd
// byte as the high half of a last word. Gives the checksum's two bytes.
std::vector<std::uint8_t> reference(const std::vector<std::uint8_t> &b)
{
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < b.size(); i += 2)
        sum += (std::uint64_t{b[i]} << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    sum = ~sum & 0xFFFF;
    return {static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)};
}

TEST(Cksum, KnownMessages)
{
    struct Case {
        std::vector<std::uint8_t> msg;
        std::vector<std::uint8_t> want;
    } cases[] = {
        {{0x01, 0x02, 0x03}, {0xFB, 0xFD}},
        {std::vector<std::uint8_t>(8, 0x00), {0xFF, 0xFF}},
        {std::vector<std::uint8_t>(9, 0xFF), {0x00, 0xFF}}, // the odd 0xFF adds 0x00FF, not 0xFFFF
        {{}, {0xFF, 0xFF}},
        {{0xFF}, {0x00, 0xFF}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stored(c.msg), c.want) << "message of " << c.msg.size() << " bytes";
}

// Every length up to a few words beyond the header, odd and even, with
// carries in both halves, and the largest request of all 0xFF bytes.
TEST(Cksum, MatchesNetworkOrderReference)
{
    std::uint32_t x = 12345;
    for (std::size_t len = 0; len <= 70; ++len) {
        std::vector<std::uint8_t> msg(len);
        for (auto &b : msg) {
            x = x * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(x >> 16);
        }
        EXPECT_EQ(stored(msg), reference(msg)) << "length " << len;
    }
    for (std::size_t len : {std::size_t{OUTPACK_SIZE}, std::size_t{OUTPACK_SIZE - 1}}) {
        std::vector<std::uint8_t> ones(len, 0xFF);
        EXPECT_EQ(stored(ones), reference(ones)) << "length " << len;
    }
}

// The check of a received message: a checksum that holds passes whatever
// the length (odd or even, with carries), and so does no message with any
// one bit flipped, the checksum's own bits included.
TEST(Cksum, CheckOfAReceivedMessage)
{
    std::uint32_t x = 4242;
    for (std::size_t len : {4, 5, 6, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1001}) {
        std::vector<std::uint8_t> msg(len);
        for (auto &b : msg) {
            x = x * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(x >> 16);
        }
        msg[2] = msg[3] = 0;
        const std::uint16_t sum = in_cksum(msg);
        std::memcpy(&msg[2], &sum, 2);
        EXPECT_TRUE(cksumok(msg)) << "length " << len;
        for (std::size_t bit = 0; bit < len * 8; bit += len > 64 ? 7 : 1) {
            msg[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            EXPECT_FALSE(cksumok(msg)) << "length " << len << ", bit " << bit;
            msg[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        }
    }
    // All zero: no sender's checksum sums to that.
    EXPECT_FALSE(cksumok(std::vector<std::uint8_t>(8, 0)));
    EXPECT_TRUE(cksumok(std::vector<std::uint8_t>{0, 0, 0xFF, 0xFF, 0, 0, 0, 0}));
}

// What pinger left behind in the child: the request and the counters.
struct Sent {
    std::uint8_t pkt[OUTPACK_SIZE];
    std::uint32_t tbl[mx_dup_ck];
    int ntx;
};

// Runs pinger once in a child with the state set by prep; the send goes to
// a descriptor that is not a socket, so the request is built and the send
// fails.
class Pinger : public ::testing::Test {
protected:
    Sent *sent = nullptr;
    void SetUp() override
    {
        void *m = mmap(nullptr, sizeof(Sent), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        sent = static_cast<Sent *>(m);
    }
    void TearDown() override
    {
        if (sent)
            munmap(sent, sizeof(Sent));
    }
    Captured run(const std::function<void()> &prep)
    {
        return capture([&] {
            std::setvbuf(stdout, nullptr, _IONBF, 0); // as -f leaves it, so the order shows
            s = -1;
            hostname = "192.0.2.9";
            prep();
            pinger();
            std::memcpy(sent->pkt, outpack, sizeof outpack);
            std::memcpy(sent->tbl, rcvd_tbl, sizeof rcvd_tbl);
            sent->ntx = ntransmitted;
        });
    }
    std::span<const std::uint8_t> request(int len) const
    {
        return std::span<const std::uint8_t>(sent->pkt, static_cast<std::size_t>(len));
    }
};

TEST_F(Pinger, FailedSendIsReportedCountedAndSelfChecks)
{
    Captured c = run([] {
        datalen = 56;
        timing = 1;
        ident = 0x1234;
        ntransmitted = 1;
        for (int k = 8; k < datalen; ++k)
            outpack[8 + k] = static_cast<std::uint8_t>(k);
    });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "ping: sendto: Bad file descriptor\n");
    EXPECT_EQ(c.out, "ping: wrote 192.0.2.9 64 chars, ret=-1\n");
    EXPECT_EQ(sent->ntx, 2);

    const std::uint8_t header[8] = {8, 0, sent->pkt[2], sent->pkt[3], 0x34, 0x12, 0x01, 0x00};
    EXPECT_EQ(0, std::memcmp(sent->pkt, header, 8)) << "type, code, identifier, sequence number";
    EXPECT_EQ(in_cksum(request(64)), 0) << "the sum over the whole request must be 0xffff";

    tv32 t;
    std::memcpy(&t, sent->pkt + 8, sizeof t);
    // The monotonic clock, not the wall clock: a step of the time of day is no trip time.
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    EXPECT_LE(std::abs(static_cast<long long>(t.sec) - static_cast<std::int32_t>(mono.tv_sec)), 5);
    EXPECT_GE(t.usec, 0);
    EXPECT_LE(t.usec, 999999);
}

// A short request: no send time, zero data, the checksum over an odd length.
TEST_F(Pinger, ShortRequestCarriesNoTime)
{
    Captured c = run([] {
        datalen = 7;
        timing = 0;
        ident = 0xBEEF;
    });
    EXPECT_EQ(c.out, "ping: wrote 192.0.2.9 15 chars, ret=-1\n");
    for (int k = 8; k < 15; ++k)
        EXPECT_EQ(sent->pkt[k], 0) << "byte " << k;
    EXPECT_EQ(in_cksum(request(15)), 0);
}

// Sequence numbers wrap at 16 bits; the request's own entry in the
// duplicate table is set to its mark (its send time, not yet replied)
// before it goes, and nothing else in the table changes. An untimed
// request's mark is SENT alone.
TEST_F(Pinger, SetsOnlyItsOwnDuplicateEntry)
{
    for (int len : {56, 7}) {
        run([&] {
            datalen = len;
            timing = len >= 8;
            for (std::uint32_t &e : rcvd_tbl)
                e = 0xFFFFFFFF;
            ntransmitted = 65536 + 1035;
        });
        EXPECT_EQ(sent->pkt[6], 1035 & 0xFF);
        EXPECT_EQ(sent->pkt[7], 1035 >> 8);
        tv32 t;
        std::memcpy(&t, sent->pkt + 8, sizeof t);
        for (int i = 0; i < mx_dup_ck; ++i)
            if (sent->tbl[i] != (i != 1035 ? 0xFFFFFFFF : len >= 8 ? sendmark(t) : SENT))
                ADD_FAILURE() << "entry " << i << ": " << std::hex << sent->tbl[i] << ", datalen " << len;
        EXPECT_EQ(sent->tbl[1035] & REPLIED, 0u);
    }
}

// The request's checksum for every kind of length (shorter than the send
// time, odd, even, the largest) and pattern, taken on the second request of
// the run so that whatever pinger keeps from the first is used, equals
// RFC 1071 over the request with its checksum field zero.
TEST_F(Pinger, ChecksumOfEveryLengthAndPattern)
{
    for (int len : {1, 7, 8, 9, 15, 16, 17, 56, 57, 1001, MAXDATALEN}) {
        for (int pat : {-1, 0xFF, 0x00}) {
            run([&] {
                datalen = len;
                timing = len >= 8;
                ident = 0xA5C3;
                ntransmitted = 0xFFFF;
                for (int k = 8; k < datalen; ++k)
                    outpack[8 + k] = static_cast<std::uint8_t>(pat < 0 ? k : pat);
                pinger();
            });
            const int cc = 8 + len;
            EXPECT_EQ(sent->ntx, 0x10001) << len;
            std::vector<std::uint8_t> msg(sent->pkt, sent->pkt + cc);
            const std::vector<std::uint8_t> got{msg[2], msg[3]};
            msg[2] = msg[3] = 0;
            EXPECT_EQ(got, reference(msg)) << "datalen " << len << ", pattern " << pat;
        }
    }
}

TEST_F(Pinger, FloodMarkUnlessQuiet)
{
    struct Case {
        int opts;
        const char *out;
    } cases[] = {
        {OPT_FLOOD, "ping: wrote 192.0.2.9 64 chars, ret=-1\n."},
        {OPT_FLOOD | OPT_QUIET, "ping: wrote 192.0.2.9 64 chars, ret=-1\n"},
        {OPT_QUIET, "ping: wrote 192.0.2.9 64 chars, ret=-1\n"},
    };
    for (const auto &cs : cases) {
        Captured c = run([&] {
            datalen = 56;
            options = cs.opts;
        });
        EXPECT_EQ(c.out, cs.out) << "options " << cs.opts;
        EXPECT_EQ(sent->ntx, 1);
    }
}

} // namespace
