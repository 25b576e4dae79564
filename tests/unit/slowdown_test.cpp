// The test kit's bounds of time and rate (tests/lib/slowdown.h): what they
// allow on this machine and what a failure says.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "slowdown.h"

namespace {

// Checks the helpers that stretch a test's time and rate limits by how slow the machine is. Text
// is parsed into a slowdown figure first, then limits built from the live slowdown are compared
// with the same arithmetic done here, and last the failure messages are matched word for word.
// Expected values are computed from the running machine's slowdown, so the tests hold at whatever
// speed they run.
TEST(Slowdown, FiguresAsWritten)
{
    // Both ends of 1 to 100 are accepted, and a trailing newline is tolerated while other trailing
    // text, as in "3x", is refused.
    const struct {
        const char *text;
        double figure; // 0: none
    } cases[] = {
        {"3", 3}, {"2.5", 2.5}, {"1", 1}, {"100", 100}, {"4.2\n", 4.2},
        {"0", 0}, {"0.5", 0}, {"101", 0}, {"", 0}, {"x", 0}, {"3x", 0}, {"-2", 0}, {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(slowdownfigure(c.text), c.figure) << (c.text ? c.text : "(none)");
}

TEST(Slowdown, BoundsGrowWithIt)
{
    const double s = slowdown();
    ASSERT_GE(s, 1.0);
    EXPECT_EQ(latest(1000).limit, allowance(1000));
    EXPECT_GE(latest(1000).limit, 1000);
    // Only the native 800 ms is stretched; at a slowdown of 2 the limit is 1000 + 1600 = 2600.
    EXPECT_EQ(latest(800, 1000).limit, 1000 + allowance(800));
    EXPECT_EQ(earliest(1000, 300).limit, 1000 - allowance(300));
    // The cast cuts toward zero, so 1e-9 keeps a quotient that rounding left just under a whole
    // number from losing one.
    EXPECT_EQ(fewest(100).limit, std::max(1LL, static_cast<long long>(100 / s + 1e-9)));
    // Without the floor of 1, a slowdown above 1 would cut this to 0 and a count of nothing would
    // pass.
    EXPECT_EQ(fewest(1).limit, 1);
}

// A failure names the figure, its value, the bound, the native figure it
// came from and the slowdown.
TEST(Slowdown, AFailureSaysTheBoundAndTheSlowdown)
{
    const std::string why = slowdownwhy();
    EXPECT_TRUE(withinformat("took", "b", 1000, latest(1000)));
    const Bound b = latest(1000);
    EXPECT_EQ(std::string(withinformat("took", "b", static_cast<double>(b.limit + 1), b).message()),
              "took is " + std::to_string(b.limit + 1) + " ms, more than its bound of " + std::to_string(b.limit) +
                  " ms: 1000 ms on a native machine times the slowdown " + why);
    const Bound own = latest(3000, 10000);
    EXPECT_EQ(std::string(withinformat("waited", "b", static_cast<double>(own.limit + 1), own).message()),
              "waited is " + std::to_string(own.limit + 1) + " ms, more than its bound of " + std::to_string(own.limit) +
                  " ms: the program's own 10000 ms and 3000 ms on a native machine times the slowdown " + why);
    const Bound gap = earliest(1000, 300);
    // A lower bound fails from below, so the nearest failing value is limit - 1.
    EXPECT_EQ(std::string(withinformat("gap", "b", static_cast<double>(gap.limit - 1), gap).message()),
              "gap is " + std::to_string(gap.limit - 1) + " ms, less than its bound of " + std::to_string(gap.limit) +
                  " ms: the program's own 1000 ms less 300 ms on a native machine times the slowdown " + why);
    const Bound n = fewest(1000);
    EXPECT_TRUE(withinformat("tx", "b", static_cast<double>(n.limit), n));
    EXPECT_EQ(std::string(withinformat("tx", "b", 0, n).message()),
              "tx is 0, fewer than its bound of " + std::to_string(n.limit) +
                  ": 1000 on a native machine divided by the slowdown " + why);
}

} // namespace
