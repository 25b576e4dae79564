#include "slowdown.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netlab.h"

double slowdownfigure(const char *text)
{
    if (!text || *text < '0' || *text > '9')
        return 0;
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    while (*end == ' ' || *end == '\n')
        ++end;
    return *end == '\0' && v >= 1 && v <= 100 ? v : 0;
}

namespace {

// To a tenth, so that every program and message of a run shows the
// same figure.
double tenths(double v) { return std::round(v * 10) / 10; }

struct Figure {
    double value = 1;
    std::string why;
};

// The figure as the environment and the run's measurement make it.
Figure readfigure()
{
    Figure r;
    const char *set = std::getenv("NETKIT_SLOWDOWN");
    const bool exact = set && *set == '=';
    const double floor = slowdownfigure(exact ? set + 1 : set);
    double measured = 0;
    if (const char *dir = std::getenv("NETKIT_SPAWNED"); dir && *dir && !exact) {
        const int fd = open((std::string(dir) + "/slowdown").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            std::string text = readall(fd);
            close(fd);
            measured = slowdownfigure(text.substr(0, text.find('\n')).c_str());
        }
    }
    char b[96];
    if (exact && floor > 0) {
        r.value = tenths(floor);
        std::snprintf(b, sizeof b, "%.1f (set: NETKIT_SLOWDOWN=%s)", r.value, set);
    } else {
        r.value = tenths(std::max({1.0, floor, measured}));
        char m[16] = "none";
        if (measured > 0)
            std::snprintf(m, sizeof m, "%.1f", measured);
        std::snprintf(b, sizeof b, "%.1f (measured %s, floor %.1f)", r.value, m, std::max(1.0, floor));
    }
    r.why = b;
    return r;
}

// Made before main, once: a test forks children while its threads run, and
// a child must not find the figure half made by a thread it does not have.
const Figure thefigure = readfigure();

const Figure &figure() { return thefigure; }

} // namespace

double slowdown() { return figure().value; }
std::string slowdownwhy() { return figure().why; }

long long allowance(long long ms) { return static_cast<long long>(std::ceil(static_cast<double>(ms) * slowdown() - 1e-9)); }

Bound latest(long long native_ms, long long own_ms) { return {Bound::atmost, own_ms, native_ms, own_ms + allowance(native_ms)}; }

Bound earliest(long long own_ms, long long native_ms) { return {Bound::atleast, own_ms, native_ms, own_ms - allowance(native_ms)}; }

Bound fewest(long long native_count)
{
    const long long n = static_cast<long long>(std::floor(static_cast<double>(native_count) / slowdown() + 1e-9));
    return {Bound::count, 0, native_count, std::max(1LL, n)};
}

testing::AssertionResult withinformat(const char *what, const char *, double got, const Bound &b)
{
    const bool ok = b.kind == Bound::atmost ? got <= static_cast<double>(b.limit) : got >= static_cast<double>(b.limit);
    if (ok)
        return testing::AssertionSuccess();
    char g[32];
    std::snprintf(g, sizeof g, "%.10g", got);
    char m[320];
    const std::string w = slowdownwhy();
    const char *why = w.c_str();
    switch (b.kind) {
    case Bound::atmost:
        if (b.own)
            std::snprintf(m, sizeof m,
                          "%s is %s ms, more than its bound of %lld ms: the program's own %lld ms and %lld ms on a "
                          "native machine times the slowdown %s",
                          what, g, b.limit, b.own, b.native, why);
        else
            std::snprintf(m, sizeof m,
                          "%s is %s ms, more than its bound of %lld ms: %lld ms on a native machine times the "
                          "slowdown %s",
                          what, g, b.limit, b.native, why);
        break;
    case Bound::atleast:
        std::snprintf(m, sizeof m,
                      "%s is %s ms, less than its bound of %lld ms: the program's own %lld ms less %lld ms on a "
                      "native machine times the slowdown %s",
                      what, g, b.limit, b.own, b.native, why);
        break;
    case Bound::count:
        std::snprintf(m, sizeof m,
                      "%s is %s, fewer than its bound of %lld: %lld on a native machine divided by the slowdown %s",
                      what, g, b.limit, b.native, why);
        break;
    }
    return testing::AssertionFailure() << m;
}

// ---- The measurement ----

namespace {

// The fixed work and what it takes on a native machine (the fastest of
// many runs on an unloaded 15-core x86-64 of 2026, the machine the suite's
// native bounds were set on): a flood of the prober's on loopback, its own
// work per request and reply with the kernel's and the wake-ups it takes,
// from its banner on (not the start of the program, which under qemu-user
// costs more than anything the tests time).
constexpr const char *FLOOD_COUNT = "4000"; // ping -f -q -c FLOOD_COUNT 127.0.0.1
constexpr long long FLOOD_NATIVE_US = 20000;
constexpr int ROUNDS = 5;                   // the median counts
// A safety limit only (a run that stops is a failed measurement).
constexpr int RUN_LIMIT_MS = 60000;

long long nowus()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Waits for the child to end as closely as the clock tells (reap() looks
// every few milliseconds), then reaps it.
Ended finish(Child &c)
{
    const long long end = nowus() + RUN_LIMIT_MS * 1000LL;
    siginfo_t si{};
    while (nowus() < end) {
        si.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(c.pid), &si, WEXITED | WNOHANG | WNOWAIT) < 0 || si.si_pid == c.pid)
            break;
        usleep(100);
    }
    return reap(c, 0);
}

// Microseconds the flood took from its banner on (the program started), or
// -1 with why.
long long flood(std::string *why)
{
    Child c = spawn({PING_BIN, "-f", "-q", "-c", FLOOD_COUNT, "127.0.0.1"});
    const bool started = waitout(c, "data bytes\n", RUN_LIMIT_MS);
    const long long t0 = nowus();
    Ended e = finish(c);
    if (!started || e.status != 0) {
        *why = "ping -f -q -c " + std::string(FLOOD_COUNT) + " 127.0.0.1 failed: " + c.noexec + e.out + e.err;
        return -1;
    }
    return nowus() - t0;
}

double median(std::vector<long long> v)
{
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[v.size() / 2]);
}

} // namespace

double measureslowdown(std::string *why)
{
    std::vector<long long> f;
    std::string failed;
    const bool made = innetns(
        [&] {
            for (int r = 0; r < ROUNDS && failed.empty(); ++r)
                if (const long long us = flood(&failed); us >= 0)
                    f.push_back(us);
        },
        &failed);
    if (!made || !failed.empty() || f.empty()) {
        *why = failed.empty() ? "no measurement" : failed;
        return 0;
    }
    const double m = median(f);
    char b[160];
    std::snprintf(b, sizeof b, "ping -f -q -c %s 127.0.0.1 in %.1f ms, natively %.1f ms", FLOOD_COUNT, m / 1000,
                  FLOOD_NATIVE_US / 1000.0);
    *why = b;
    return std::min(100.0, tenths(std::max(1.0, m / FLOOD_NATIVE_US)));
}
