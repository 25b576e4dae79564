// The route report of a received header.
//
// Input: byte 0 bit 0 flood, bit 1 numeric; the rest is the header, at
// whatever length it comes. The same-route cache is carried from one input
// to the next, as from one reply to the next.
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
    options = ((data[0] & 0x01) ? OPT_FLOOD : 0) | ((data[0] & 0x02) ? OPT_NUMERIC : 0);
    begincapture();
    pr_options(std::span<const std::uint8_t>(data + 1, size - 1));
    const Output o = endcapture();
    if (!printable(o.out))
        broken("output holds a byte that is not printable", o.out);
    // Every item of the report opens a line, but the short form of a
    // repeated route, which ends the reply line; flood mode never shortens.
    const std::string same = "\t(same route)";
    if (!o.out.empty() && o.out[0] != '\n' && o.out.compare(0, same.size(), same) != 0)
        broken("the report does not start a line", o.out);
    if ((options & OPT_FLOOD) && o.out.find(same) != std::string::npos)
        broken("a route shortened in flood mode", o.out);
    if (!o.err.empty() || !o.marks.empty())
        broken("the report wrote elsewhere than standard output", o.err + o.marks);
    return 0;
}
