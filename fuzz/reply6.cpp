// ICMPv6 reply processing: one received message, handed over twice, each
// time held against the model of what it must print and count.
//
// Input: byte 0 selects options (bit 0 quiet, 1 verbose, 2 flood, 4
// numeric; bit 5: no hop limit came with it; bit 6: the identifier is
// taken from the message so the reply is ours); byte 1 the data length
// (bits 0-2) and how far the second delivery's sequence number lies from
// the first's (bits 3-7); byte 2 the hop limit; bytes 3-18 the sender's
// address, byte 19 bit 0 its scope (the loopback device); bytes 20-27 the
// clock reading on arrival; the rest is the ICMPv6 message.
#include <climits>
#include <cstring>
#include <vector>

#include "harness.h"
#include "model.h"
#include "ping.h"

namespace {

constexpr std::size_t HEAD = 28;
constexpr int LENGTHS[] = {1, 7, 8, 16, 56, 57, 1001, MAXDATALEN};
// Near, far, sharing an entry of the duplicate table or a byte of it, and
// the same (0).
constexpr std::uint16_t STEPS[32] = {0,    0,    0,     0,     1,     2,     7,     8,
                                     9,    15,   16,    63,    64,    511,   512,   513,
                                     1023, 1024, 1025,  2048,  3072,  4096,  32768, 64512,
                                     65535, 65534, 65024, 31744, 1016, 1032, 3, 0};

void deliver(std::span<const std::uint8_t> icp, const sockaddr_in6 &from, int hops, tv32 now, model::Run &run)
{
    const model::Shown want = model::datagram6(icp, from, hops, now.sec, now.usec, run);
    begincapture();
    pr_pack6(icp, from, hops, now);
    const Output o = endcapture();

    expect("the text on standard output", o.out, want.out);
    expect("the text on standard error", o.err, want.err);
    expect("the flood marks", o.marks, want.marks);
    expect("replies received", nreceived, run.received);
    expect("duplicates", nrepeats, run.repeats);
    expect("replies timed", ntimed, run.timed);
    expect("the sum of the trip times", tsum, run.sum);
    if (run.timed) {
        expect("the shortest trip", tmin, run.least);
        expect("the longest trip", tmax, run.most);
    }
}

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
    model::Run run;
    run.quiet = sel & 0x01;
    run.verbose = sel & 0x02;
    run.flood = sel & 0x04;
    run.numeric = sel & 0x10;
    options = (run.quiet ? OPT_QUIET : 0) | (run.verbose ? OPT_VERBOSE : 0) | (run.flood ? OPT_FLOOD : 0) |
              (run.numeric ? OPT_NUMERIC : 0);
    run.datalen = datalen = LENGTHS[data[1] % (sizeof LENGTHS / sizeof LENGTHS[0])];
    timing = datalen >= 8;
    const std::uint16_t step = STEPS[data[1] >> 3];
    const int hops = (sel & 0x20) ? -1 : data[2];
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    std::memcpy(&from.sin6_addr, data + 3, 16);
    from.sin6_scope_id = data[19] & 1;
    tv32 now;
    std::memcpy(&now, data + 20, sizeof now);
    std::vector<std::uint8_t> icp(data + HEAD, data + size);

    ident = 0x1234;
    if ((sel & 0x40) && icp.size() >= 6) {
        std::uint16_t id;
        std::memcpy(&id, &icp[4], 2);
        ident = id;
    }
    run.ident = static_cast<unsigned>(ident);
    nreceived = 0;
    nrepeats = 0;
    tsum = 0;
    ntimed = 0;
    tmin = INT32_MAX;
    tmax = 0;
    std::memset(rcvd_tbl, 0, sizeof rcvd_tbl);

    deliver(icp, from, hops, now, run);
    if (step && icp.size() >= 8) {
        std::uint16_t seq;
        std::memcpy(&seq, &icp[6], 2);
        seq = static_cast<std::uint16_t>(seq + step);
        std::memcpy(&icp[6], &seq, 2);
    }
    deliver(icp, from, hops, now, run);
    return 0;
}
