// How much slower than a native machine this one runs the suite, and the
// bounds of time and rate the tests hold the programs to, scaled by it.
//
// The slowdown is measured: at the start of a run (the CTest test
// "slowdown", the init of a target's kernel) the program tests/slowdown.cpp
// times a fixed piece of the prober's own work on this machine's clock (a
// loopback flood, run as the suite runs ping: under its emulator, if any)
// against what it takes on an unloaded native machine, and writes the
// figure into the run's records, NETKIT_SPAWNED/slowdown (netlab.h), where
// every test reads it. NETKIT_SLOWDOWN is a floor on it ("3": at least 3)
// or, after an "=", the figure itself ("=1": 1, whatever was measured).
#pragma once

#include <string>

#include <gtest/gtest.h>

// The figure tests scale by: at least 1, at most 100, to a tenth.
double slowdown();
// How the figure came about, for a message: "3.2 (measured 3.2, floor 1)".
std::string slowdownwhy();
// ms times slowdown(), rounded up: what a test allows for a machine that
// is late (a program woken late, a peer thread scheduled late). The times
// the programs themselves promise (an interval, a deadline) are never
// scaled: they are a bound's own part (latest(), earliest()).
long long allowance(long long ms);

// A bound on a figure a test measured, as it holds on this machine.
struct Bound {
    enum Kind { atmost, atleast, count } kind;
    long long own;    // the program's own time (ms), as it promises it
    long long native; // the allowance (ms) or the count on a native machine
    long long limit;  // the bound on this machine
};
// At most own + native ms times the slowdown: a time a program takes, or
// takes beyond what it promises (own), on a machine that may be late.
Bound latest(long long native_ms, long long own_ms = 0);
// At least own - native ms times the slowdown: a time a program keeps
// (an interval between requests) that a late machine may shorten.
Bound earliest(long long own_ms, long long native_ms);
// At least native divided by the slowdown (and at least 1): a count of
// work done in a time, such as requests sent by a flood.
Bound fewest(long long native_count);

// The check itself: what a failure says names the figure and its value,
// the bound, the native figure it came from and the slowdown.
testing::AssertionResult withinformat(const char *what, const char *, double got, const Bound &b);
#define EXPECT_WITHIN(got, bound) EXPECT_PRED_FORMAT2(withinformat, got, bound)
#define ASSERT_WITHIN(got, bound) ASSERT_PRED_FORMAT2(withinformat, got, bound)

// Parses a slowdown figure, "3" or "2.5" (1 to 100): the figure, or 0 when
// text is none.
double slowdownfigure(const char *text);

// The measurement: times the fixed work (with the ping the environment
// names, NETKIT_PING) and returns the slowdown it shows, what was timed in
// why. 0 when the work could not be done.
double measureslowdown(std::string *why);
