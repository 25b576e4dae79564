// The diagnostics of ICMPv6 messages and of quoted IPv6 datagrams, held
// against the model of the message table and the dump.
//
// Input: byte 0 bit 0 selects the printer (0 the message, 1 the quoted
// datagram alone); the rest is the bytes the printer gets, at any length.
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
    options = 0;
    const std::span<const std::uint8_t> view(data + 1, size - 1);
    std::string want;
    begincapture();
    if (data[0] & 0x01) {
        pr_ip6h(view);
        want = model::quote6(view);
    } else {
        pr_icmp6h(view);
        want = model::message6(view);
    }
    const Output o = endcapture();
    expect("the diagnostic", o.out, want);
    if (!o.err.empty() || !o.marks.empty())
        broken("a diagnostic wrote elsewhere than standard output", o.err + o.marks);
    return 0;
}
