// Reply processing: one received datagram, handed over twice, each time
// held against the model of what it must print and count.
//
// Input: byte 0 selects options (bit 0 quiet, 1 verbose, 2 flood, 3 record
// route, 4 numeric; bit 6: the identifier is taken from the datagram so
// the reply is ours) and the target (bits 5 and 7, see target()); byte 1
// the data length (bits 0-2) and how far the second delivery's sequence
// number lies from the first's (bits 3-7); bytes 2-5 the sender's address,
// bytes 6-13 the clock reading on arrival; byte 14 -u, -D and -a (bits
// 0-2), the datagram's own length beyond the bytes taken (bits 3-5) and
// the second delivery's clock reading (bits 6-7); byte 15 the requests the
// run sent (bits 0-2, see sendrequests()) and whether the ICMP checksum of
// each delivery is made to hold (bit 3); the rest is the datagram, as far
// as it was taken, from its IP header on.
// The run then ends with its summary.
#include <algorithm>
#include <cstring>
#include <vector>

#include "harness.h"
#include "model.h"
#include "ping.h"

namespace {

constexpr std::size_t HEAD = 16;

void deliver(std::span<const std::uint8_t> dgram, std::size_t len, const std::uint8_t sender[4], tv32 now,
             model::Run &run)
{
    sockaddr_in from{};
    from.sin_family = AF_INET;
    std::memcpy(&from.sin_addr.s_addr, sender, 4);
    arrive(run, now);
    const model::Shown want = model::datagram(dgram, len, sender, now.sec, now.usec, run);
    begincapture();
    pr_pack(dgram, len, from, arrival(now));
    const Output o = endcapture();

    expectshown(o, want, run);
}

// The target from bits 5 and 7 of byte 0: the sender itself (neither); the
// sender's neighbour (bit 7); the neighbour with -b (bit 5); both: a
// multicast group or the unspecified address, by the sender's last bit.
void target(std::uint8_t sel, const std::uint8_t sender[4], model::Run &run)
{
    std::memcpy(run.target, sender, 4);
    if (sel & 0xa0)
        run.target[3] ^= 1;
    if ((sel & 0xa0) == 0xa0) {
        const bool group = sender[3] & 1;
        const std::uint8_t to[4] = {static_cast<std::uint8_t>(group ? 0xe0 | (sender[0] & 0x0f) : 0),
                                    group ? sender[1] : std::uint8_t{0}, group ? sender[2] : std::uint8_t{0},
                                    group ? sender[3] : std::uint8_t{0}};
        std::memcpy(run.target, to, 4);
    }
    run.broadcast = (sel & 0xa0) == 0x20;
    if (run.broadcast)
        options |= OPT_BROADCAST;
    whereto = sockaddr_in{};
    whereto.sin_family = AF_INET;
    std::memcpy(&whereto.sin_addr.s_addr, run.target, 4);
    targetfamily = AF_INET;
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
    if (sel & 0x08)
        options |= OPT_RECORD_ROUTE;
    const std::uint16_t step = seqstep(data[1]);
    const std::uint8_t *sender = data + 2;
    target(sel, sender, run);
    tv32 now;
    std::memcpy(&now, data + 6, sizeof now);
    extras(data[14], run);
    std::vector<std::uint8_t> dgram(data + HEAD, data + size);
    const std::size_t len = dgram.size() + beyond(data[14]);

    // Where the identifier and the sequence number lie, when they came.
    const std::size_t hlen = dgram.empty() ? 0 : (dgram[0] & 0x0fu) * 4;
    ident = 0x1234;
    if ((sel & 0x40) && dgram.size() >= hlen + 6) {
        std::uint16_t id;
        std::memcpy(&id, &dgram[hlen + 4], 2);
        ident = id;
    }
    run.ident = static_cast<unsigned>(ident);
    resetcounts();
    primeroutes(run.routes);
    const bool seal = data[15] & 0x08;
    const auto icp = [&] { return std::span<std::uint8_t>(dgram).subspan(std::min(hlen, dgram.size())); };
    std::uint16_t seq = 0;
    if (dgram.size() >= hlen + 8)
        std::memcpy(&seq, &dgram[hlen + 6], 2);
    sendrequests(data[15], icp(), seq, static_cast<std::uint16_t>(seq + step), run);
    if (seal)
        sealicmp(icp());

    deliver(dgram, len, sender, now, run);
    if (step && dgram.size() >= hlen + 8) {
        seq = static_cast<std::uint16_t>(seq + step);
        std::memcpy(&dgram[hlen + 6], &seq, 2);
        if (seal)
            sealicmp(icp());
    }
    deliver(dgram, len, sender, later(data[14], now), run);
    expectsummary(run);
    return 0;
}
