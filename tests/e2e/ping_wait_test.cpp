// The wait for a reply (-W) and intervals with a fraction (-i): the final
// wait of a counted run is exactly -W, -O reports a request once it has
// waited that long, a reply that comes later still counts; the requests
// go at their interval however long the run. The cases of each test run at
// once, each in a namespace of its own, against the scripted peer.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"

namespace {

struct Case {
    std::vector<std::string> args;
    const char *how;
    Script script;
};

// Runs each case against the peer at once, each for at most 30 s.
std::vector<Outcome> runall(const std::vector<Case> &cases)
{
    std::vector<Outcome> runs(cases.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < cases.size(); ++i)
        threads.emplace_back([&, i] {
            std::vector<std::string> args = cases[i].args;
            args.push_back("192.0.2.2");
            runs[i] = pingpeer(args, cases[i].script, 30000);
        });
    for (auto &t : threads)
        t.join();
    return runs;
}

// Answers each Echo Request delay_ms after it came, the first n of them.
Script answerlate(int delay_ms, std::size_t n = 1000)
{
    return [=](Peer &p, const Packet &in) {
        if (isrequest(in) && p.requests().size() <= n)
            p.send(echoreply(in), delay_ms);
    };
}

// The -D time of the first line of out that holds text, in ms; -1 when none.
long long stampof(const std::string &out, const std::string &text)
{
    for (const std::string &l : lines(out)) {
        long sec = 0, usec = 0;
        if (l.find(text) != std::string::npos && std::sscanf(l.c_str(), "[%ld.%ld]", &sec, &usec) == 2)
            return sec * 1000LL + usec / 1000;
    }
    return -1;
}

} // namespace

// A counted run ends -W after its last request when the reply has not
// come (status 1), and at the reply when it comes first; a reply later
// than -W to a request before the last prints its line and counts, and
// with -O the request is reported once it has waited -W.
TEST(PingWait, Timeout)
{
    REQUIRE_ROOT();
    const std::vector<Case> cases = {
        {{"-c", "1", "-W", "1"}, "silent, -W 1", {}},
        {{"-c", "2", "-W", "0.3"}, "silent, -W 0.3", {}},
        {{"-c", "1", "-W", "2"}, "the reply after 300 ms, -W 2", answerlate(300)},
        {{"-D", "-O", "-c", "2", "-W", "0.3"}, "the replies after 600 ms, -O -W 0.3", answerlate(600, 1)},
    };
    const std::vector<Outcome> runs = runall(cases);
    constexpr long long LATE = 300; // a loaded machine wakes the prober late (times the slowdown)
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Outcome &r = runs[i];
        SCOPED_TRACE(cases[i].how);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_FALSE(r.end.timedout);
        EXPECT_EQ(r.end.err, "");
        auto q = r.peer.requests();
        ASSERT_FALSE(q.empty()) << r.end.out;
        const long long last = reqsent(q.back()), took = r.stopped - last;
        switch (i) {
        case 0:
        case 1: {
            const long long wait = i == 0 ? 1000 : 300;
            EXPECT_EQ(r.end.status, 1);
            EXPECT_GE(took, wait - 20) << r.end.out;
            EXPECT_WITHIN(took, latest(LATE, wait)) << r.end.out;
            break;
        }
        case 2:
            EXPECT_EQ(r.end.status, 0);
            EXPECT_NE(r.end.out.find("1 packets transmitted, 1 packets received, 0% packet loss"), std::string::npos)
                << r.end.out;
            EXPECT_WITHIN(took, latest(LATE, 300)) << r.end.out;
            break;
        case 3: {
            // Request 0 is reported at 300 ms and its reply, at 600 ms,
            // still shows and counts; request 1, the last, waits 300 ms
            // and is not reported (its final wait is the -W).
            EXPECT_EQ(r.end.status, 0);
            const long long missed = stampof(r.end.out, "no answer yet for icmp_seq=0");
            const long long came = stampof(r.end.out, "icmp_seq=0 ttl=64 time=");
            ASSERT_GE(missed, 0) << r.end.out;
            ASSERT_GE(came, 0) << r.end.out;
            EXPECT_LT(r.end.out.find("no answer yet"), r.end.out.find("bytes from")) << r.end.out;
            EXPECT_WITHIN(came - missed, earliest(300, LATE)) << r.end.out;
            EXPECT_EQ(r.end.out.find("icmp_seq=1"), std::string::npos) << r.end.out;
            EXPECT_NE(r.end.out.find("2 packets transmitted, 1 packets received, 50% packet loss"), std::string::npos)
                << r.end.out;
            EXPECT_GE(took, 300 - 20) << r.end.out;
            EXPECT_WITHIN(took, latest(LATE, 300)) << r.end.out;
            break;
        }
        }
    }
}

// The requests go at their interval, a fraction too, with no drift: 50
// requests at -i 0.2 take 9.8 s from the first to the last, by their own
// send times, however late the prober was woken for each.
TEST(PingWait, IntervalPacing)
{
    REQUIRE_ROOT();
    struct Paced {
        long long span;   // ms from the first request to the last
        std::size_t n;
    };
    const std::vector<Case> cases = {
        {{"-q", "-c", "50", "-i", "0.2"}, "-i 0.2", answer},
        {{"-q", "-c", "3", "-i", "1.7"}, "-i 1.7", answer},
        {{"-q", "-c", "41", "-i", "0.05"}, "-i 0.05", answer},
    };
    const Paced want[] = {{9800, 50}, {3400, 3}, {2000, 41}};
    const std::vector<Outcome> runs = runall(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Outcome &r = runs[i];
        SCOPED_TRACE(cases[i].how);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_FALSE(r.end.timedout);
        EXPECT_EQ(r.end.status, 0);
        auto q = r.peer.requests();
        ASSERT_EQ(q.size(), want[i].n) << r.end.out;
        const long long span = reqsent(q.back()) - reqsent(q.front());
        EXPECT_GE(span, want[i].span - 100);
        EXPECT_WITHIN(span, latest(100, want[i].span));
    }
}
