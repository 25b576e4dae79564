// The diagnostics of other ICMP messages and of quoted datagrams.
//
// Input: byte 0 selects the printer (bits 0-1: 0 and 3 the message, 1 the
// quoted datagram with its ports, 2 the IP header alone) and bit 2 numeric
// addresses; the rest is the bytes the printer gets, at any length.
#include "harness.h"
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
    begincapture();
    switch (data[0] & 0x03) {
    case 1:
        pr_retip(view);
        break;
    case 2:
        pr_iph(view);
        break;
    default:
        pr_icmph(view);
        break;
    }
    const Output o = endcapture();
    if (!printable(o.out))
        broken("output holds a byte that is not printable", o.out);
    // Every diagnostic is whole lines, even when the bytes end early.
    if (o.out.empty() || o.out.back() != '\n')
        broken("a diagnostic does not end its line", o.out);
    if (!o.err.empty() || !o.marks.empty())
        broken("a diagnostic wrote elsewhere than standard output", o.err + o.marks);
    return 0;
}
