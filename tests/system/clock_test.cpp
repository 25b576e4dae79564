// A wall clock set while replies wait to be taken (a board that learns the
// time from NTP, or `date -s`, while ping runs) makes no false trip time.
//
// These tests set the machine's own clock, so they are built only into the
// test images of the targets' kernels, whose init runs them alone after
// the rest of the suite (NETKIT_OWN_CLOCK=1); nowhere else.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"

namespace {

constexpr int RUN_MS = 30000;
constexpr int REPLY_MS = 300; // each reply comes this long after its request
constexpr int STEP_MS = 1000; // the clock is set this long after request 1, while the prober is stopped
constexpr int CONT_MS = 2000; // and the prober goes on this long after it

// Sets the wall clock secs seconds on.
void stepclock(int secs)
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += secs;
    ASSERT_EQ(clock_settime(CLOCK_REALTIME, &t), 0) << "the wall clock could not be set";
}

// The whole milliseconds of every " time=" of out's reply lines.
std::vector<long> times(const std::string &out)
{
    std::vector<long> ms;
    for (const auto &l : lines(out)) {
        const std::size_t at = l.find(" time=");
        if (at != std::string::npos)
            ms.push_back(std::strtol(l.c_str() + at + 6, nullptr, 10));
    }
    return ms;
}

// The summary's minimum and maximum, whole milliseconds; false without one.
bool extremes(const std::string &out, long &lo, long &hi)
{
    const std::size_t at = out.find("round-trip min/avg/max");
    if (at == std::string::npos)
        return false;
    const std::size_t eq = out.find("= ", at);
    if (eq == std::string::npos)
        return false;
    char *end = nullptr;
    lo = static_cast<long>(std::strtod(out.c_str() + eq + 2, &end));
    std::strtod(end + 1, &end); // the average
    hi = static_cast<long>(std::strtod(end + 1, &end));
    return true;
}

} // namespace

// The prober is stopped just after request 1 goes; its reply comes while it
// is stopped and is stamped by the clock of then; the clock is set an hour
// on or back; then the prober goes on and takes the reply. Every trip shown
// lies between its send and its take (paced and flooding, whole
// milliseconds and -u): none is negative, none is near an hour.
TEST(PingClockStep, SetWhileAReplyWaits)
{
    REQUIRE_ROOT();
    ASSERT_TRUE(std::getenv("NETKIT_OWN_CLOCK"))
        << "sets the machine's wall clock: run only alone on a machine of the test's own (the test image's init)";
    struct Case {
        std::vector<std::string> args;
        int secs;
    } cases[] = {
        {{"-n", "-c", "3", "192.0.2.2"}, 3600},
        {{"-n", "-c", "3", "192.0.2.2"}, -3600},
        {{"-n", "-u", "-c", "3", "192.0.2.2"}, 3600},
        {{"-n", "-f", "-c", "3", "192.0.2.2"}, 3600},
        {{"-n", "-f", "-c", "3", "192.0.2.2"}, -3600},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown + "set by " + std::to_string(c.secs) + " s");
        std::atomic<bool> stepped{false};
        std::thread stepper;
        Script script = [&](Peer &p, const Packet &in) {
            if (!isrequest(in))
                return;
            if (reqseq(in) == 1) {
                p.signal(SIGSTOP);
                p.signal(SIGCONT, CONT_MS);
                stepper = std::thread([&] {
                    sleepms(STEP_MS);
                    stepclock(c.secs);
                    stepped = true;
                });
            }
            p.send(echoreply(in), REPLY_MS);
        };
        Outcome r = pingpeer(c.args, script, RUN_MS);
        if (stepper.joinable())
            stepper.join();
        if (stepped)
            stepclock(-c.secs); // the clock as it was, to within the reads
        ASSERT_TRUE(r.made) << r.why;
        ASSERT_TRUE(stepped) << r.end.out;
        EXPECT_EQ(r.end.status, 0) << r.end.out << r.end.err;
        const long most = CONT_MS + allowance(1000); // from a send to its take at the latest
        long lo = -1, hi = -1;
        ASSERT_TRUE(extremes(r.end.out, lo, hi)) << r.end.out;
        EXPECT_GE(lo, 0) << r.end.out;
        EXPECT_LE(hi, most) << r.end.out;
        if (c.args[1] != "-f") {
            const auto ms = times(r.end.out);
            EXPECT_EQ(ms.size(), 3u) << r.end.out;
            for (long t : ms) {
                EXPECT_GE(t, 0) << r.end.out;
                EXPECT_LE(t, most) << r.end.out;
            }
        }
    }
}
