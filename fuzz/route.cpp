// The route report of received headers, one after another from a known
// route cache, each held against the model of the options area.
//
// Input: a sequence of headers, each after one byte whose bit 0 selects
// flood mode, bit 1 numeric addresses and bits 2-7 the header's length
// (the last header takes what is left when fewer bytes remain).
#include <algorithm>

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
    model::Routes last;
    primeroutes(last);
    const std::span<const std::uint8_t> in(data, size);
    for (std::size_t at = 0; at < in.size();) {
        const std::uint8_t ctl = in[at++];
        const std::size_t len = std::min<std::size_t>(ctl >> 2, in.size() - at);
        const auto hdr = in.subspan(at, len);
        at += len;
        const bool flood = ctl & 0x01, numeric = ctl & 0x02;
        options = (flood ? OPT_FLOOD : 0) | (numeric ? OPT_NUMERIC : 0);
        const std::string want = model::route(hdr, flood, numeric, last);
        begincapture();
        // As reply processing does: the names of the report first.
        if (!numeric) {
            askroute(hdr);
            waitnames();
        }
        pr_options(hdr);
        const Output o = endcapture();
        expect("the route report", o.out, want);
        if (!o.err.empty() || !o.marks.empty())
            broken("the report wrote elsewhere than standard output", o.err + o.marks);
    }
    return 0;
}
