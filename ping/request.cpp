// Echo Requests: building, checksumming and sending them.
#include "ping.h"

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
constexpr std::uint8_t ICMP_ECHO_REQUEST = 8;

static_assert(ICMP_TIME + sizeof(tv32) == PATTERN_OFFSET, "the pattern follows the send time");
static_assert(OUTPACK_SIZE >= ICMP_MINLEN + MAXDATALEN, "outpack holds the largest request");

// The sum of the 16-bit words of b in host order, an odd last byte padded
// with a zero byte, not yet folded. Sums of ranges that start at even
// offsets add up to the sum of their union.
static std::uint64_t wordsum(std::span<const std::uint8_t> b)
{
    std::uint64_t sum = 0;
    std::size_t off = 0;
    for (; b.size() - off > 1; off += 2) {
        std::uint16_t w;
        std::memcpy(&w, b.data() + off, 2);
        sum += w;
    }
    if (off < b.size()) {
        const std::uint8_t last[2] = {b[off], 0};
        std::uint16_t w;
        std::memcpy(&w, last, 2);
        sum += w;
    }
    return sum;
}

// Folds a word sum into 16 bits and complements it: the checksum.
static std::uint16_t fold(std::uint64_t sum)
{
    while (sum >> 16)
        sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<std::uint16_t>(~sum);
}

// Builds the next request in outpack and sends it to whereto. A failed or
// short send is reported and counted like any other; the run goes on.
void pinger()
{
    outpack[ICMP_TYPE] = ICMP_ECHO_REQUEST;
    outpack[ICMP_CODE] = 0;
    outpack[ICMP_CKSUM] = 0;
    outpack[ICMP_CKSUM + 1] = 0;

    // Sequence number and identifier in host order, as replies are read back.
    std::uint16_t seq = static_cast<std::uint16_t>(ntransmitted);
    std::memcpy(outpack + ICMP_SEQ, &seq, 2);
    // Counted before the send; wraps rather than overflowing after 2^31 requests.
    ntransmitted = static_cast<int>(static_cast<unsigned>(ntransmitted) + 1u);
    std::uint16_t id = static_cast<std::uint16_t>(ident);
    std::memcpy(outpack + ICMP_ID, &id, 2);

    // A fresh duplicate-table entry for the replies to this request.
    unsigned entry = seq % mx_dup_ck;
    rcvd_tbl[entry / 8] = static_cast<std::uint8_t>(rcvd_tbl[entry / 8] & ~(1u << (entry % 8)));

    if (timing) {
        const tv32 sent = tripclock();
        std::memcpy(outpack + ICMP_TIME, &sent, sizeof sent);
    }

    int cc = datalen + ICMP_MINLEN;
    // The pattern from byte 16 on is the same in every request: its sum is
    // taken once, and each request adds the words of its first 16 bytes.
    static int summedlen = -1;
    static std::uint64_t patternsum;
    if (summedlen != cc) {
        patternsum = cc > PATTERN_OFFSET ? wordsum(std::span<const std::uint8_t>(outpack, static_cast<std::size_t>(cc)).subspan(PATTERN_OFFSET)) : 0;
        summedlen = cc;
    }
    std::uint64_t headsum;
    if (cc >= PATTERN_OFFSET) {
        std::uint16_t w[PATTERN_OFFSET / 2];
        std::memcpy(w, outpack, sizeof w);
        headsum = patternsum;
        for (std::uint16_t x : w)
            headsum += x;
    } else {
        headsum = wordsum(std::span<const std::uint8_t>(outpack, static_cast<std::size_t>(cc)));
    }
    std::uint16_t sum = fold(headsum);
    std::memcpy(outpack + ICMP_CKSUM, &sum, 2);

    ssize_t i = sendto(s, outpack, static_cast<std::size_t>(cc), 0, reinterpret_cast<const sockaddr *>(&whereto),
                       sizeof whereto);
    if (i != cc) {
        if (i < 0)
            std::perror("ping: sendto");
        std::printf("ping: wrote %s %d chars, ret=%d\n", hostname, cc, static_cast<int>(i));
    }
    if (!(options & OPT_QUIET) && (options & OPT_FLOOD))
        if (write(1, &DOT, 1) < 0) {
        }
}

// The Internet checksum: the one's-complement sum of the 16-bit words of b
// (an odd last byte padded with a zero byte), complemented. Words are read
// in host order and the result is meant to be stored in host order, which
// puts the checksum in network order into the two bytes on any machine.
std::uint16_t in_cksum(std::span<const std::uint8_t> b)
{
    return fold(wordsum(b));
}
