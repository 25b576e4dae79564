// Reply processing: one received datagram, handed over twice.
//
// Input: byte 0 selects options (bit 0 quiet, 1 verbose, 2 flood, 3 record
// route, 4 numeric; bit 6: the identifier is taken from the datagram so
// the reply is ours), byte 1 the data length, bytes 2-5 the sender's
// address, bytes 6-13 the clock reading on arrival; the rest is the
// datagram from its IP header on.
#include <climits>
#include <cstring>

#include "harness.h"
#include "ping.h"

namespace {

constexpr std::size_t HEAD = 14;
constexpr int LENGTHS[] = {1, 7, 8, 16, 56, 57, 1001, MAXDATALEN};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    harnessinit();
    // The default payload the replies are compared with, for every length.
    for (int k = 8; k < MAXDATALEN; ++k)
        outpack[ICMP_MINLEN + k] = static_cast<std::uint8_t>(k);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < HEAD)
        return -1;
    const std::uint8_t sel = data[0];
    options = 0;
    if (sel & 0x01)
        options |= OPT_QUIET;
    if (sel & 0x02)
        options |= OPT_VERBOSE;
    if (sel & 0x04)
        options |= OPT_FLOOD;
    if (sel & 0x08)
        options |= OPT_RECORD_ROUTE;
    if (sel & 0x10)
        options |= OPT_NUMERIC;
    datalen = LENGTHS[data[1] % (sizeof LENGTHS / sizeof LENGTHS[0])];
    timing = datalen >= 8;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    std::memcpy(&from.sin_addr.s_addr, data + 2, 4);
    tv32 now;
    std::memcpy(&now, data + 6, sizeof now);
    const std::span<const std::uint8_t> dgram(data + HEAD, size - HEAD);

    const int b0 = get8(dgram, 0);
    const std::size_t hlen = b0 < 0 ? 0 : static_cast<std::size_t>(b0 & 0x0f) * 4;
    ident = 0x1234;
    if (sel & 0x40) {
        const int id = getne16(dgram, hlen + 4);
        if (id >= 0)
            ident = id;
    }
    nreceived = 0;
    nrepeats = 0;
    tsum = 0;
    ntimed = 0;
    tmin = INT32_MAX;
    tmax = 0;
    std::memset(rcvd_tbl, 0, sizeof rcvd_tbl);

    begincapture();
    pr_pack(dgram, from, now);
    pr_pack(dgram, from, now);
    const Output o = endcapture();

    if (!printable(o.out))
        broken("standard output holds a byte that is not printable", o.out);
    if (!printable(o.err))
        broken("standard error holds a byte that is not printable", o.err);
    if (nreceived < 0 || nrepeats < 0 || ntimed < 0)
        broken("a counter went negative");
    if (ntimed > nreceived + nrepeats)
        broken("more replies timed than counted");
    // The second delivery of a reply is its duplicate.
    const int counted = nreceived + nrepeats;
    if (counted != 0 && (counted != 2 || nreceived != 1))
        broken("one reply delivered twice is not one reply and one duplicate");
    if (!(options & OPT_VERBOSE) && !o.err.empty())
        broken("a complaint on standard error without -v", o.err);
    if ((options & OPT_QUIET) && !(options & OPT_VERBOSE) && !o.out.empty())
        broken("output in quiet mode", o.out);
    // Descriptor 1 carries the flood marks alone: one per reply shown.
    const std::size_t marks = (options & OPT_FLOOD) && !(options & OPT_QUIET) ? static_cast<std::size_t>(counted) : 0;
    if (o.marks != std::string(marks, BSPACE))
        broken("the flood marks do not match the replies", o.marks);
    return 0;
}
