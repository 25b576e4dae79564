// Shared pieces of the fuzz targets: output capture, caught exits, a
// resolver that answers from the address alone, and the property checks.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <string>

// What one run printed: standard output and standard error as the streams
// carried them, and the bytes written straight to descriptor 1.
struct Output {
    std::string out;
    std::string err;
    std::string marks;
};

// Sends stdout and stderr into memory until endcapture() returns what they got.
void begincapture();
Output endcapture();

// Runs fn with exit() turned into a return: true when fn returned, false
// when it called exit (its status in status). Only the prober's code runs
// under it; everything else exits as usual.
bool runcaught(void (*fn)(void *), void *arg, int &status);

// True when every byte is printable ASCII, a tab or a newline.
bool printable(const std::string &text);

// Reports a broken property with the text that broke it and aborts, so
// the fuzzer keeps the input.
[[noreturn]] void broken(const char *what, const std::string &text = {});

// Equips the process once: descriptor 1 becomes a pipe that endcapture()
// drains, so direct writes are seen too.
void harnessinit();
