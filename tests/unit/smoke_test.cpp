/*
 * Checks that capture reports status 0 for a body that simply returns.
 */
#include <gtest/gtest.h>
#include "capture.h"
#include "ping.h"
TEST(Smoke, Builds) { EXPECT_EQ(capture([] {}).status, 0); }
