// The wait after the last request of a counted run.
#include <cstdint>

#include <gtest/gtest.h>

#include "ping.h"

// Twice the longest trip in whole seconds, at least 1 s, at most the 10 s
// of a run with no reply: a send time echoed from long ago (a peer that
// alters it, or a clock that has moved) cannot hold the run for days.
TEST(FinalWait, TwiceTheLongestTripWithinBounds)
{
    struct Case {
        int rx;
        std::int64_t tmax;
        int seconds;
    };
    const Case cases[] = {
        {0, 0, 10},          {1, 0, 1},         {1, 499, 1},    {1, 1000, 2},
        {1, 1499, 2},        {1, 4999, 9},      {1, 5000, 10},  {1, 5999, 10},
        {3, 2147483647, 10}, {1, 1000000000, 10}, {2, -500, 1},
        {1, 4294967296 + 1000, 10}, {1, INT64_MIN + 1, 1}, // trips past 32 bits
    };
    for (const Case &c : cases) {
        nreceived = c.rx;
        tmax = c.tmax;
        EXPECT_EQ(finalwait(), c.seconds) << "nreceived " << c.rx << ", tmax " << c.tmax;
    }
    nreceived = 0;
    tmax = INT64_MIN; // as the run starts
}
