// The exit status after the summary says whether anything answered: 0 when
// at least one reply came, 1 when none did, however the run ended (the
// count's final wait, Ctrl-C, a flood's; the deadline's cases are with the
// deadline's tests). The cases run at once, each in a namespace of its own.
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"

namespace {

// Answers the first n Echo Requests at once, and nothing after them.
Script answerfirst(std::size_t n)
{
    return [n](Peer &p, const Packet &in) {
        if (isrequest(in) && p.requests().size() <= n)
            answer(p, in);
    };
}

} // namespace

TEST(PingStatus, WhetherAnythingAnswered)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        const char *how;
        Script script;
        int status;
    };
    const Case cases[] = {
        {{"-c", "2"}, "the first answered, the final wait", answerfirst(1), 0},
        {{}, "nothing answered, Ctrl-C", interruptafter(2, 200), 1},
        {{}, "the first answered, Ctrl-C", interruptafter(2, 200, answerfirst(1)), 0},
        {{"-l", "3", "-c", "3"}, "a preload burst, the last answered",
         [](Peer &p, const Packet &in) {
             if (isrequest(in) && p.requests().size() == 3)
                 answer(p, in);
         },
         0},
        {{"-f"}, "a flood, nothing answered, Ctrl-C", interruptafter(20, 0), 1},
        {{"-f", "-c", "3"}, "a flood, all answered", answer, 0},
    };
    std::vector<Outcome> runs(std::size(cases));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        threads.emplace_back([&, i] {
            std::vector<std::string> args = cases[i].args;
            args.push_back("192.0.2.2");
            runs[i] = pingpeer(args, cases[i].script, 20000);
        });
    for (auto &t : threads)
        t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Outcome &r = runs[i];
        SCOPED_TRACE(cases[i].how);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_FALSE(r.end.timedout);
        EXPECT_EQ(r.end.signal, 0);
        EXPECT_EQ(r.end.status, cases[i].status) << r.end.out << r.end.err;
        EXPECT_NE(r.end.out.find(" ping statistics ---\n"), std::string::npos) << r.end.out;
    }
}
