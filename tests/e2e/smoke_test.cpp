/*
 * Checks, as root, that innetns succeeds and really runs its callback.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include "netlab.h"
TEST(Smoke, Netns) { REQUIRE_ROOT(); bool ran=false; ASSERT_TRUE(innetns([&]{ ran=true; })); EXPECT_TRUE(ran); }
