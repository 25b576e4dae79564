// The receive path's reading of the clocks.
#include <cstdlib>

#include <gtest/gtest.h>

#include "netlab.h"
#include "ping.h"

namespace {

long long microseconds(tv32 t)
{
    return t.sec * 1000000LL + t.usec;
}

} // namespace

// The offset between the wall clock and the monotonic clock is read as one
// pair: a stall of 30 ms between the reads (the prober preempted there)
// does not go into it, which would make every stamp brought to the
// monotonic clock by it 30 ms late, or 15 ms when set against the middle
// of the stalled pair.
TEST(Receive, ClockPairOutlastsAStall)
{
    const tv32 calm = clockoffset();
    pairstall = 30'000'000;
    const tv32 stalled = clockoffset();
    pairstall = 0;
    const tv32 after = clockoffset();
    tv32 drift = after;
    tvsub(drift, calm); // the wall clock may be slewed meanwhile: that much is allowed besides
    tv32 d = stalled;
    tvsub(d, calm);
    const long long off = std::llabs(microseconds(d)), slew = std::llabs(microseconds(drift));
    EXPECT_LT(off, slew + allowance(1) * 1000) << "offset moved by the stall: " << off << " us";
}
