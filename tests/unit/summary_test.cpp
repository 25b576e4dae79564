// The statistics summary: its three lines, the loss and average arithmetic,
// and the exit.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "ping.h"

namespace {

struct Stats {
    const char *what;
    int tx, rx, rep, timed; // timed: replies whose time is in sum, duplicates included
    std::int64_t sum;
    std::int64_t min, max;
    const char *counts; // the counts line after "N packets transmitted, M packets received, "
    const char *rtt;    // the round-trip line, or "" when none is printed
};

const char HEAD[] = "\n--- 192.0.2.2 ping statistics ---\n";

} // namespace

TEST(Summary, Output)
{
    const Stats runs[] = {
        {"nothing sent", 0, 0, 0, 0, 0, 2147483647, 0, "\n", ""},
        {"nothing sent, a duplicate", 0, 0, 1, 1, 5, 5, 5, "+1 duplicates, \n", "round-trip min/avg/max = 5/5/5 ms\n"},
        {"no reply after 4", 4, 0, 0, 0, 0, 2147483647, 0, "100% packet loss\n", ""},
        {"more replies than requests", 2, 3, 0, 3, 6, 1, 3, "-- somebody's printing up packets!\n",
         "round-trip min/avg/max = 1/2/3 ms\n"},
        {"reply and its duplicate", 1, 1, 1, 2, 30, 10, 20, "+1 duplicates, 0% packet loss\n",
         "round-trip min/avg/max = 10/15/20 ms\n"},
        {"nothing timed", 3, 3, 0, 0, 0, 2147483647, 0, "0% packet loss\n", ""},
        {"one of two timed", 2, 2, 0, 1, 100, 100, 100, "0% packet loss\n", "round-trip min/avg/max = 100/100/100 ms\n"},
        {"2 of 3 lost", 3, 1, 0, 1, 4, 4, 4, "66% packet loss\n", "round-trip min/avg/max = 4/4/4 ms\n"},
        {"1 of 3 lost", 3, 2, 0, 2, 4, 2, 2, "33% packet loss\n", "round-trip min/avg/max = 2/2/2 ms\n"},
        {"1 of 1000 lost", 1000, 999, 0, 999, 999, 1, 1, "0% packet loss\n", "round-trip min/avg/max = 1/1/1 ms\n"},
        {"average truncated", 2, 2, 0, 2, 7, 3, 4, "0% packet loss\n", "round-trip min/avg/max = 3/3/4 ms\n"},
        {"5 sent, 4 back, 1 duplicate", 5, 4, 1, 5, 15, 1, 5, "+1 duplicates, 20% packet loss\n",
         "round-trip min/avg/max = 1/3/5 ms\n"},
        // (tx - rx) * 100 leaves 32 bits here.
        {"huge loss", 2147483647, 0, 0, 0, 0, 2147483647, 0, "100% packet loss\n", ""},
        {"half of 2e9 lost", 2000000000, 1000000000, 0, 1000000000, 1000000000, 1, 1, "50% packet loss\n",
         "round-trip min/avg/max = 1/1/1 ms\n"},
        {"sum beyond 32 bits", 3, 3, 0, 3, 3 * std::int64_t{2147483647}, 2147483647, 2147483647, "0% packet loss\n",
         "round-trip min/avg/max = 2147483647/2147483647/2147483647 ms\n"},
        {"trips past 32 bits", 2, 2, 0, 2, 6000000000, 2147483648, 3852516352, "0% packet loss\n",
         "round-trip min/avg/max = 2147483648/3000000000/3852516352 ms\n"},
        {"negative trip time", 2, 2, 0, 2, 1000, -500, 1500, "0% packet loss\n",
         "round-trip min/avg/max = -500/500/1500 ms\n"},
        {"negative average", 2, 2, 0, 2, -2001, -1501, -500, "0% packet loss\n",
         "round-trip min/avg/max = -1501/-1000/-500 ms\n"},
    };
    for (const Stats &r : runs) {
        const Captured c = capture([&] {
            hostname = "192.0.2.2";
            ntransmitted = r.tx;
            nreceived = r.rx;
            nrepeats = r.rep;
            timing = 1;
            ntimed = r.timed;
            tsum = r.sum;
            tmin = r.min;
            tmax = r.max;
            finish();
        });
        EXPECT_EQ(c.out, HEAD + std::to_string(r.tx) + " packets transmitted, " + std::to_string(r.rx) +
                             " packets received, " + r.counts + r.rtt)
            << r.what;
        EXPECT_EQ(c.err, "") << r.what;
        EXPECT_EQ(c.status, r.rx ? 0 : 1) << r.what; // whether anything answered
    }
}

// -u: the round-trip line in microseconds shown as milliseconds with three
// decimals: min and max of the timed replies, avg their total divided by
// their number and stddev their population standard deviation, both in
// whole microseconds cut toward zero; negative figures keep their sign
// (a trip of -1 us is "-0.001"), and the widest trips a send time can
// give are exact.
TEST(Summary, Microseconds)
{
    struct Case {
        std::vector<std::int64_t> us;
        const char *rtt;
    };
    constexpr std::int64_t LOWEST = -2147483648000000, HIGHEST = 2147483647999999;
    const Case cases[] = {
        {{183}, "0.183/0.183/0.183/0.000"},
        {{12500}, "12.500/12.500/12.500/0.000"},
        {{-500000, -500000}, "-500.000/-500.000/-500.000/0.000"},
        {{300, 12500}, "0.300/6.400/12.500/6.100"},
        {{100, 300}, "0.100/0.200/0.300/0.100"},
        {{-1, 0}, "-0.001/0.000/0.000/0.000"},
        {{-1500, -1}, "-1.500/-0.750/-0.001/0.749"},
        {{1, 2, 3, 4}, "0.001/0.002/0.004/0.001"},
        {{999, 1001, 1000, 1000}, "0.999/1.000/1.001/0.000"},
        {{0, 2000, 2000, 2000}, "0.000/1.500/2.000/0.866"},
        {{LOWEST, HIGHEST}, "-2147483648000.000/0.000/2147483647999.999/2147483647999.999"},
        {{HIGHEST, HIGHEST, HIGHEST}, "2147483647999.999/2147483647999.999/2147483647999.999/0.000"},
    };
    for (const Case &k : cases) {
        const int n = static_cast<int>(k.us.size());
        const Captured c = capture([&] {
            hostname = "192.0.2.2";
            options = OPT_MICRO;
            ntransmitted = nreceived = n;
            timing = 1;
            for (std::int64_t us : k.us) {
                ++ntimed;
                // The trip as tvsub leaves it: microseconds from 0 to 999999.
                const std::int64_t sec = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
                addmicro(tv32{static_cast<std::int32_t>(sec), static_cast<std::int32_t>(us - sec * 1000000)});
            }
            finish();
        });
        EXPECT_EQ(c.out, HEAD + std::to_string(n) + " packets transmitted, " + std::to_string(n) +
                             " packets received, 0% packet loss\nround-trip min/avg/max/stddev = " + k.rtt + " ms\n")
            << k.rtt;
        EXPECT_EQ(c.status, 0);
    }
}

// The division that stands in for the library's: quotient and remainder at
// the edges of both operands, and the sign of the signed form.
TEST(Summary, Divide)
{
    struct Case {
        std::uint64_t n;
        std::uint32_t d;
        std::uint64_t q;
        std::uint32_t r;
    };
    const Case cases[] = {
        {0, 1, 0, 0},
        {999, 1000, 0, 999},
        {1000, 1000, 1, 0},
        {~std::uint64_t{0}, 1, ~std::uint64_t{0}, 0},
        {~std::uint64_t{0}, 1000000000, 18446744073, 709551615},
        {~std::uint64_t{0}, 0xffffffffu, 0x100000001u, 0},
        {0xfffffffeu, 0xffffffffu, 0, 0xfffffffeu},
        {std::uint64_t{3} << 62, 3, std::uint64_t{1} << 62, 0},
    };
    for (const Case &k : cases) {
        std::uint32_t rem = 7;
        EXPECT_EQ(divide(k.n, k.d, rem), k.q) << k.n << " / " << k.d;
        EXPECT_EQ(rem, k.r) << k.n << " % " << k.d;
    }
    EXPECT_EQ(sdivide(-2001, 2), -1000);
    EXPECT_EQ(sdivide(2001, 2), 1000);
    EXPECT_EQ(sdivide(INT64_MIN, 1), INT64_MIN);
    EXPECT_EQ(sdivide(-1, 1000), 0);
    const timespec w = waitof(2 * NS_PER_S + 5);
    EXPECT_EQ(w.tv_sec, 2);
    EXPECT_EQ(w.tv_nsec, 5);
}

// Output still in the buffered stream goes out before the summary, and
// the interrupt is ignored by the time the process ends.
TEST(Summary, FlushesFirstAndIgnoresInterrupt)
{
    const Captured c = capture([] {
        hostname = "example.test";
        ntransmitted = 1;
        std::atexit([] {
            struct sigaction sa {};
            sigaction(SIGINT, nullptr, &sa);
            std::printf("SIGINT %s\n", sa.sa_handler == SIG_IGN ? "ignored" : "live");
        });
        std::printf("64 bytes from 192.0.2.2: icmp_seq=0");
        finish();
    });
    EXPECT_EQ(c.out, "64 bytes from 192.0.2.2: icmp_seq=0\n--- example.test ping statistics ---\n"
                     "1 packets transmitted, 0 packets received, 100% packet loss\nSIGINT ignored\n");
    EXPECT_EQ(c.status, 1);
}

// A summary that cannot be written is a failure, reported on standard
// error with the system's text, whether the stream buffers or not.
TEST(Summary, UnwritableOutputFails)
{
    for (bool unbuffered : {false, true}) {
        const Captured c = capture([&] {
            const int full = open("/dev/full", O_WRONLY);
            if (full < 0 || dup2(full, 1) < 0)
                _exit(99);
            if (unbuffered)
                std::setvbuf(stdout, nullptr, _IONBF, 0);
            hostname = "192.0.2.2";
            ntransmitted = 1;
            finish();
        });
        EXPECT_EQ(c.err, "ping: No space left on device\n") << "unbuffered " << unbuffered;
        EXPECT_EQ(c.status, 1) << "unbuffered " << unbuffered;
    }
}
