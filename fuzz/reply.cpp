// Reply processing: one received datagram, handed over twice, each time
// held against the model of what it must print and count.
//
// Input: byte 0 selects options (bit 0 quiet, 1 verbose, 2 flood, 3 record
// route, 4 numeric; bit 6: the identifier is taken from the datagram so
// the reply is ours); byte 1 the data length (bits 0-2) and how far the
// second delivery's sequence number lies from the first's (bits 3-7);
// bytes 2-5 the sender's address, bytes 6-13 the clock reading on arrival;
// the rest is the datagram from its IP header on.
#include <cstring>
#include <vector>

#include "harness.h"
#include "model.h"
#include "ping.h"

namespace {

constexpr std::size_t HEAD = 14;

void deliver(std::span<const std::uint8_t> dgram, const std::uint8_t sender[4], tv32 now, model::Run &run)
{
    sockaddr_in from{};
    from.sin_family = AF_INET;
    std::memcpy(&from.sin_addr.s_addr, sender, 4);
    const model::Shown want = model::datagram(dgram, sender, now.sec, now.usec, run);
    begincapture();
    pr_pack(dgram, from, now);
    const Output o = endcapture();

    expectshown(o, want, run);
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
    tv32 now;
    std::memcpy(&now, data + 6, sizeof now);
    std::vector<std::uint8_t> dgram(data + HEAD, data + size);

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

    deliver(dgram, sender, now, run);
    if (step && dgram.size() >= hlen + 8) {
        std::uint16_t seq;
        std::memcpy(&seq, &dgram[hlen + 6], 2);
        seq = static_cast<std::uint16_t>(seq + step);
        std::memcpy(&dgram[hlen + 6], &seq, 2);
    }
    deliver(dgram, sender, now, run);
    return 0;
}
