// ICMPv6 reply processing: one received message, handed over twice, each
// time held against the model of what it must print and count.
//
// Input: byte 0 selects options (bit 0 quiet, 1 verbose, 2 flood, 4
// numeric; bit 5: no hop limit came with it; bit 6: the identifier is
// taken from the message so the reply is ours) and the target (bits 3 and
// 7, see target()); byte 1 the data length (bits 0-2) and how far the
// second delivery's sequence number lies from the first's (bits 3-7); byte
// 2 the hop limit; bytes 3-18 the sender's address, byte 19 bit 0 its
// scope (the loopback device); bytes 20-27 the clock reading on arrival;
// byte 28 -u, -D and -a (bits 0-2), the message's own length beyond the
// bytes taken (bits 3-5) and the second delivery's clock reading (bits
// 6-7); byte 29 the requests the run sent (see sendrequests()); the rest
// is the ICMPv6 message as far as it was taken. The run then ends with its
// summary.
#include <cstring>
#include <vector>

#include "harness.h"
#include "model.h"
#include "ping.h"

namespace {

constexpr std::size_t HEAD = 30;

void deliver(std::span<const std::uint8_t> icp, std::size_t len, const sockaddr_in6 &from, int hops, tv32 now,
             model::Run &run)
{
    arrive(run, now);
    const model::Shown want = model::datagram6(icp, len, from, hops, now.sec, now.usec, run);
    begincapture();
    pr_pack6(icp, len, from, hops, arrival(now));
    const Output o = endcapture();

    expectshown(o, want, run);
}

// The target from bits 3 and 7 of byte 0: the sender itself (neither);
// another address (bit 7: the last byte's low bit flipped); the sender on
// the other link (bit 3: its scope flipped); both: a multicast group or
// the unspecified address, by the sender's last bit.
void target(std::uint8_t sel, const sockaddr_in6 &from)
{
    whereto6 = from;
    if (sel & 0x80)
        whereto6.sin6_addr.s6_addr[15] ^= 1;
    if (sel & 0x08)
        whereto6.sin6_scope_id ^= 1;
    if ((sel & 0x88) == 0x88) {
        const bool group = from.sin6_addr.s6_addr[15] & 1;
        whereto6.sin6_addr = in6_addr{};
        if (group) {
            whereto6.sin6_addr = from.sin6_addr;
            whereto6.sin6_addr.s6_addr[0] = 0xff;
        }
    }
    targetfamily = AF_INET6;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    harnessinit();
    countingpayload();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < HEAD)
        return -1;
    const std::uint8_t sel = data[0];
    model::Run run = replyrun(sel, data[1]);
    const std::uint16_t step = seqstep(data[1]);
    const int hops = (sel & 0x20) ? -1 : data[2];
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    std::memcpy(&from.sin6_addr, data + 3, 16);
    from.sin6_scope_id = data[19] & 1;
    target(sel, from);
    run.target6 = whereto6;
    tv32 now;
    std::memcpy(&now, data + 20, sizeof now);
    extras(data[28], run);
    std::vector<std::uint8_t> icp(data + HEAD, data + size);
    const std::size_t len = icp.size() + beyond(data[28]);

    ident = 0x1234;
    if ((sel & 0x40) && icp.size() >= 6) {
        std::uint16_t id;
        std::memcpy(&id, &icp[4], 2);
        ident = id;
    }
    run.ident = static_cast<unsigned>(ident);
    resetcounts();
    std::uint16_t seq = 0;
    if (icp.size() >= 8)
        std::memcpy(&seq, &icp[6], 2);
    sendrequests(data[29], icp, seq, static_cast<std::uint16_t>(seq + step), run);

    deliver(icp, len, from, hops, now, run);
    if (step && icp.size() >= 8) {
        seq = static_cast<std::uint16_t>(seq + step);
        std::memcpy(&icp[6], &seq, 2);
    }
    deliver(icp, len, from, hops, later(data[28], now), run);
    expectsummary(run);
    return 0;
}
