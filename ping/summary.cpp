// The statistics summary that ends every run.
//
// Called from the main flow only (the handlers just set flags), so the
// counts are settled and the summary is printed once, whole.
#include "ping.h"

#include <cstdio>
#include <cstdlib>

namespace {

// An unsigned 128-bit value in two halves, for the sums of squares of -u's
// figures (a microsecond trip squared takes up to 102 bits); the 32-bit
// targets have no integer type that wide. Arithmetic wraps, as unsigned
// arithmetic does.
struct Wide {
    std::uint64_t hi, lo;
};

bool below(const Wide &a, const Wide &b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }

Wide plus(const Wide &a, const Wide &b)
{
    const std::uint64_t lo = a.lo + b.lo;
    return Wide{a.hi + b.hi + (lo < a.lo), lo};
}

Wide minus(const Wide &a, const Wide &b)
{
    return Wide{a.hi - b.hi - (a.lo < b.lo), a.lo - b.lo};
}

// a times b, whole.
Wide times(std::uint64_t a, std::uint64_t b)
{
    const std::uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
    return Wide{p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xffffffffu)};
}

// a times n, wrapping past 128 bits.
Wide times(const Wide &a, std::uint32_t n)
{
    const Wide lo = times(a.lo, n);
    return Wide{lo.hi + a.hi * n, lo.lo};
}

// The largest r with r * r <= v, a bit at a time.
std::uint64_t root(const Wide &v)
{
    std::uint64_t r = 0;
    for (int bit = 63; bit >= 0; --bit) {
        const std::uint64_t t = r | std::uint64_t{1} << bit;
        if (!below(v, times(t, t)))
            r = t;
    }
    return r;
}

std::uint64_t magnitude(std::int64_t v)
{
    return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// -u's figures of the timed replies, in microseconds. The spread is taken
// from each trip's distance to the first one, which keeps the sums small
// for any run whose trips lie within a few minutes of each other.
std::int64_t ufirst, umin, umax;
std::uint64_t usum;  // the trips, wrapping
std::uint64_t udsum; // the distances, wrapping
std::uint64_t udsqhi, udsqlo; // the distances squared (a Wide, kept in halves)

// The population standard deviation in whole microseconds, cut toward
// zero: the root of n * sum(d^2) - sum(d)^2, divided by n.
std::uint64_t stddev()
{
    const std::uint64_t s = magnitude(static_cast<std::int64_t>(udsum));
    const auto n = static_cast<std::uint32_t>(ntimed);
    const Wide sq = times(s, s), nsq = times(Wide{udsqhi, udsqlo}, n);
    std::uint32_t rem;
    return below(nsq, sq) ? 0 : divide(root(minus(nsq, sq)), n, rem);
}

} // namespace

std::uint64_t divide(std::uint64_t n, std::uint32_t d, std::uint32_t &rem)
{
    std::uint64_t q = 0, r = 0;
    for (int bit = 63; bit >= 0; --bit) {
        r = r << 1 | (n >> bit & 1);
        q <<= 1;
        if (r >= d) {
            r -= d;
            q |= 1;
        }
    }
    rem = static_cast<std::uint32_t>(r);
    return q;
}

std::int64_t sdivide(std::int64_t n, std::uint32_t d)
{
    std::uint32_t rem;
    const std::uint64_t q = divide(magnitude(n), d, rem);
    return static_cast<std::int64_t>(n < 0 ? 0 - q : q);
}

timespec waitof(std::int64_t ns)
{
    std::uint32_t rem;
    const std::uint64_t sec = divide(static_cast<std::uint64_t>(ns), NS_PER_S, rem);
    return timespec{static_cast<time_t>(sec), static_cast<long>(rem)};
}

// Out of line: only -u asks for it, and the path of every reply stays short.
[[gnu::cold, gnu::noinline]] std::int64_t addmicro(tv32 trip)
{
    const std::int64_t us = std::int64_t{trip.sec} * 1000000 + trip.usec;
    // The first timed reply starts the figures.
    if (ntimed == 1) {
        ufirst = umin = umax = us;
        usum = udsum = udsqhi = udsqlo = 0;
    }
    umin = us < umin ? us : umin;
    umax = us > umax ? us : umax;
    usum += static_cast<std::uint64_t>(us);
    const std::int64_t d = static_cast<std::int64_t>(static_cast<std::uint64_t>(us) - static_cast<std::uint64_t>(ufirst));
    udsum += static_cast<std::uint64_t>(d);
    const Wide sq = plus(Wide{udsqhi, udsqlo}, times(magnitude(d), magnitude(d)));
    udsqhi = sq.hi;
    udsqlo = sq.lo;
    return us;
}

void pr_micro(std::int64_t us)
{
    std::uint32_t frac;
    const std::uint64_t ms = divide(magnitude(us), 1000, frac);
    std::printf("%s%llu.%03u", us < 0 ? "-" : "", static_cast<unsigned long long>(ms), frac);
}

void finish()
{
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, nullptr);
    const int probed = prober == PMTU_PROBE ? pmtuend() : -1;
    std::printf("\n");
    std::fflush(stdout);
    std::printf("--- %s ping statistics ---\n%ld packets transmitted, %ld packets received, ", hostname,
                static_cast<long>(ntransmitted), static_cast<long>(nreceived));
    if (nrepeats)
        std::printf("+%ld duplicates, ", static_cast<long>(nrepeats));
    if (ntransmitted) {
        if (nreceived > ntransmitted) {
            std::printf("-- somebody's printing up packets!");
        } else {
            // In 64 bits: the product leaves the 32-bit range once more
            // than 21 474 836 requests are unanswered.
            const std::int64_t lost = std::int64_t{ntransmitted} - nreceived;
            std::printf("%d%% packet loss", static_cast<int>(sdivide(lost * 100, static_cast<std::uint32_t>(ntransmitted))));
        }
    }
    std::printf("\n");
    // Only the replies whose time went into the sum (duplicates among them)
    // make the figures; the average of 32-bit times fits a long.
    if (ntimed && (options & OPT_MICRO)) {
        std::printf("round-trip min/avg/max/stddev = ");
        pr_micro(umin);
        std::printf("/");
        pr_micro(sdivide(static_cast<std::int64_t>(usum), static_cast<std::uint32_t>(ntimed)));
        std::printf("/");
        pr_micro(umax);
        std::printf("/");
        pr_micro(static_cast<std::int64_t>(stddev()));
        std::printf(" ms\n");
    } else if (ntimed)
        std::printf("round-trip min/avg/max = %lld/%lld/%lld ms\n", static_cast<long long>(tmin),
                    static_cast<long long>(sdivide(tsum, static_cast<std::uint32_t>(ntimed))),
                    static_cast<long long>(tmax));
    // A summary that did not reach its reader is no result.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        fatal("ping");
    }
    // The status tells whether anything answered, however the run ended;
    // a probe of the path's MTU whether it found it.
    std::exit(probed >= 0 ? probed : !nreceived);
}
