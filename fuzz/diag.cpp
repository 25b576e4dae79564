// The diagnostics of other ICMP messages and of quoted datagrams, held
// against the model of the message table and the header dump.
//
// Input: byte 0 selects the printer (bits 0-1: 0 and 3 the message, 1 the
// quoted datagram with its ports, 2 the IP header alone) and bit 2 numeric
// addresses; the rest is the bytes the printer gets, at any length.
#include "harness.h"
#include "model.h"
#include "ping.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    harnessinit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return -1;
    options = (data[0] & 0x04) ? OPT_NUMERIC : 0;
    const std::span<const std::uint8_t> view(data + 1, size - 1);
    std::string want;
    begincapture();
    switch (data[0] & 0x03) {
    case 1:
        pr_retip(view);
        want = model::quote(view);
        break;
    case 2:
        pr_iph(view);
        want = model::header(view);
        break;
    default:
        pr_icmph(view);
        want = model::message(view);
        break;
    }
    const Output o = endcapture();
    expect("the diagnostic", o.out, want);
    if (!o.err.empty() || !o.marks.empty())
        broken("a diagnostic wrote elsewhere than standard output", o.err + o.marks);
    return 0;
}
