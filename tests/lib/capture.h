// Runs a piece of prober code in a forked child and collects what it wrote.
//
// The child starts from the parent's prober state, so a test sets the state
// it needs inside fn (or before the call) and nothing leaks into the next
// test. Output written through stdio and straight to descriptors 1 and 2 is
// caught alike.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct Captured {
    std::string out;   // what went to standard output
    std::string err;   // what went to standard error
    int status = -1;   // exit status, or -1 when the child did not exit
    int signal = 0;    // the signal that ended it, if one did
};

// fn returning normally counts as exit status 0. The child is killed after
// timeout_s seconds times slowdown() (netlab.h). It ends with the test
// program, if that is killed first.
Captured capture(const std::function<void()> &fn, int timeout_s = 20);

// Runs the program argv[0] (through command(), so under its emulator when it
// needs one) in a forked child, after prepare has run there
// (to redirect a descriptor or drop privileges; it returns nullptr, or why
// it failed). A program that could not be started at all (prepare or the
// exec failed) is a test failure that says so and why.
Captured capturerun(const std::vector<std::string> &argv, const std::function<const char *()> &prepare = {},
                    int timeout_s = 20);

// A prepare step for capturerun: standard output on /dev/full, where every
// write fails with "No space left on device".
const char *tofull();
