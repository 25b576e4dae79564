// Echo Requests: building, checksumming and sending them.
#include "ping.h"

#include <cerrno>
#include <cstdio>

#include <sys/socket.h>
#include <unistd.h>

// Offsets in the request.
constexpr std::size_t ICMP_TYPE = 0;
constexpr std::size_t ICMP_CODE = 1;
constexpr std::size_t ICMP_CKSUM = 2;
constexpr std::size_t ICMP_ID = 4;
constexpr std::size_t ICMP_SEQ = 6;
constexpr std::size_t ICMP_TIME = 8;

static_assert(ICMP_TIME + sizeof(tv32) == PATTERN_OFFSET, "the pattern follows the send time");
static_assert(OUTPACK_SIZE >= ICMP_MINLEN + MAXDATALEN, "outpack holds the largest request");

// The sum of the 16-bit words of b in host order, an odd last byte padded
// with a zero byte, not yet folded. Sums of ranges that start at even
// offsets add up to the sum of their union. One copy, out of line, serves
// the requests and the check of every reply.
[[gnu::noinline]] static std::uint64_t wordsum(std::span<const std::uint8_t> b)
{
    std::uint64_t sum = 0;
    // Two words at a time: a 32-bit word is 65536 times one of its halves
    // plus the other, and 65536 is 1 in the folded sum.
    while (b.size() >= 4) {
        std::uint32_t w;
        std::memcpy(&w, b.data(), 4);
        sum += w;
        b = b.subspan(4);
    }
    if (b.size() >= 2) {
        std::uint16_t w;
        std::memcpy(&w, b.data(), 2);
        sum += w;
        b = b.subspan(2);
    }
    if (!b.empty()) {
        const std::uint8_t last[2] = {b[0], 0};
        std::uint16_t w;
        std::memcpy(&w, last, 2);
        sum += w;
    }
    return sum;
}

// Folds a word sum into 16 bits with the carries added back in: the
// one's-complement sum, 0 only for a sum of 0. Folded sums can be added to
// other words and folded again.
static std::uint32_t foldsum(std::uint64_t sum)
{
    while (sum >> 16)
        sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<std::uint32_t>(sum);
}

// Folds a word sum into 16 bits and complements it: the checksum.
static std::uint16_t fold(std::uint64_t sum)
{
    return static_cast<std::uint16_t>(~foldsum(sum));
}

// Adds a 32-bit word to a 32-bit one's-complement sum: the carry out of
// the top comes back in at the bottom. Its two 16-bit words are added in
// the same stroke, in either byte order, and the sum is 0 only while
// everything added was 0.
static std::uint32_t addc(std::uint32_t sum, std::uint32_t v)
{
    sum += v;
    return sum + (sum < v);
}

// Folds a 32-bit one's-complement sum into 16 bits and complements it.
// The sum plus itself turned by 16 bits has in its high half the sum of
// the two halves, the carry out of the low half added back in.
static std::uint16_t fold32(std::uint32_t sum)
{
    sum += sum >> 16 | sum << 16;
    return static_cast<std::uint16_t>(~sum >> 16);
}

// A failed or short send of cc bytes, which returned i: reported, and
// counted like any other request; the run goes on.
[[gnu::cold, gnu::noinline]] static void sendfailed(ssize_t i, int cc)
{
    const int err = errno;
    if (i < 0)
        complain("ping: sendto");
    std::printf("ping: wrote %s %d chars, ret=%d\n", hostname, cc, static_cast<int>(i));
    if (i < 0 && err == EMSGSIZE)
        msgsize(cc);
}

// Type and code and the pattern from byte 16 on are the same in every
// request: their sum is taken once for the length, and each request adds
// its identifier and sequence number (one 32-bit word) and the four words
// of its send time (two).
static int summedlen = -1; // the length fixedsum is for; -1: none yet
static std::uint32_t fixedsum;

// Takes the sum of the fixed part of a request of cc bytes, for the
// requests of that length from now on; false for one too short to have a
// pattern, all of whose words are summed with each request.
[[gnu::cold, gnu::noinline]] static bool sumfixed(int cc)
{
    if (cc < PATTERN_OFFSET)
        return false;
    std::uint16_t typecode;
    std::memcpy(&typecode, outpack + ICMP_TYPE, 2);
    fixedsum = foldsum(wordsum(std::span<const std::uint8_t>(outpack, static_cast<std::size_t>(cc)).subspan(PATTERN_OFFSET)) + typecode);
    summedlen = cc;
    return true;
}

// Builds the next request in outpack and sends it to the target. The
// checksum is the one an ICMP Echo Request needs; for an ICMPv6 one the
// kernel puts its own in the field, whatever it holds.
void pinger()
{
    // Sequence number and identifier in host order, as replies are read back.
    const auto seq = static_cast<std::uint16_t>(ntransmitted);
    const auto id = static_cast<std::uint16_t>(ident);
    // Counted before the send; wraps rather than overflowing after 2^31 requests.
    ntransmitted = static_cast<int>(static_cast<unsigned>(ntransmitted) + 1u);

    outpack[ICMP_TYPE] = echotype;
    outpack[ICMP_CODE] = 0;
    std::memcpy(outpack + ICMP_ID, &id, 2);
    std::memcpy(outpack + ICMP_SEQ, &seq, 2);
    // A fresh duplicate-table entry for the replies to this request: its
    // mark, not yet replied.
    if (timing) [[likely]] {
        const tv32 sent = tripclock();
        std::memcpy(outpack + ICMP_TIME, &sent.sec, sizeof sent.sec);
        std::memcpy(outpack + ICMP_TIME + sizeof sent.sec, &sent.usec, sizeof sent.usec);
        rcvd_tbl[seq] = sendmark(sent);
    } else
        rcvd_tbl[seq] = SENT;

    const int cc = datalen + ICMP_MINLEN;
    std::uint16_t sum;
    if (cc == summedlen || sumfixed(cc)) [[likely]] {
        std::uint32_t idseq, sec, usec;
        std::memcpy(&idseq, outpack + ICMP_ID, sizeof idseq);
        std::memcpy(&sec, outpack + ICMP_TIME, sizeof sec);
        std::memcpy(&usec, outpack + ICMP_TIME + sizeof sec, sizeof usec);
        sum = fold32(addc(addc(addc(fixedsum, idseq), sec), usec));
    } else {
        outpack[ICMP_CKSUM] = 0;
        outpack[ICMP_CKSUM + 1] = 0;
        sum = fold(wordsum(std::span<const std::uint8_t>(outpack, static_cast<std::size_t>(cc))));
    }
    std::memcpy(outpack + ICMP_CKSUM, &sum, 2);

    const ssize_t i = sendto(s, outpack, static_cast<std::size_t>(cc), 0, dest, destlen);
    if (i != cc)
        sendfailed(i, cc);
    if ((options & (OPT_QUIET | OPT_FLOOD)) == OPT_FLOOD)
        if (write(1, &DOT, 1) < 0) {
        }
}

tv32 senttime()
{
    tv32 sent;
    std::memcpy(&sent.sec, outpack + ICMP_TIME, sizeof sent.sec);
    std::memcpy(&sent.usec, outpack + ICMP_TIME + sizeof sent.sec, sizeof sent.usec);
    return sent;
}

// The Internet checksum: the one's-complement sum of the 16-bit words of b
// (an odd last byte padded with a zero byte), complemented. Words are read
// in host order and the result is meant to be stored in host order, which
// puts the checksum in network order into the two bytes on any machine.
std::uint16_t in_cksum(std::span<const std::uint8_t> b)
{
    return fold(wordsum(b));
}

bool cksumok(std::span<const std::uint8_t> b)
{
    return foldsum(wordsum(b)) == 0xFFFF;
}
