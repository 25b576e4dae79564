// How a run ends on this host's own loopback: whatever way it ends, every
// datagram it took, and what was already queued for it, is in the summary;
// and what a standard output whose reader has gone does to it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "netlab.h"

namespace {

struct Counts {
    long tx = -1, rx = -1;
};

// The counts of the summary in out; -1 each when there is none.
Counts counts(const std::string &out)
{
    Counts c;
    const std::size_t at = out.find("\n--- 127.0.0.1 ping statistics ---\n");
    if (at != std::string::npos)
        std::sscanf(out.c_str() + out.find('\n', at + 1) + 1, "%ld packets transmitted, %ld packets received", &c.tx,
                    &c.rx);
    return c;
}

enum Got {
    SOME, // replies counted
    ALL,  // every request answered (loopback answers each at once)
};

struct Case {
    std::vector<std::string> args;
    int intms;       // SIGINT this long after the start; 0: none
    // The run ends within ownms (its deadline, its interrupt, its interval)
    // and latems on a native machine (times the slowdown) of the start.
    long long ownms, latems;
    Got got;
    long tx = 0;     // requests sent, when it is known (0: not)
};

struct Result {
    Ended end;
    long long took = 0;
};

// Runs every case at once, each in a namespace of its own.
std::vector<Result> runall(const std::vector<Case> &cases)
{
    std::vector<Result> rs(cases.size());
    std::vector<std::thread> ts;
    for (std::size_t i = 0; i < cases.size(); ++i)
        ts.emplace_back([&, i] {
            std::string why;
            EXPECT_TRUE(innetns(
                [&] {
                    std::vector<std::string> argv{PING_BIN};
                    argv.insert(argv.end(), cases[i].args.begin(), cases[i].args.end());
                    const long long t0 = nowms();
                    Child c = spawn(argv);
                    if (cases[i].intms) {
                        sleepms(cases[i].intms);
                        kill(c.pid, SIGINT);
                    }
                    rs[i].end = reap(c, 20000);
                    rs[i].took = nowms() - t0;
                },
                &why))
                << why;
        });
    for (auto &t : ts)
        t.join();
    return rs;
}

std::string shown(const std::vector<std::string> &args)
{
    std::string s;
    for (const auto &a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// Runs the cases and holds each to its end: status 0 (a reply came), within
// its time, the summary's counts as it says. Returns the runs.
std::vector<Result> expectends(const std::vector<Case> &cases)
{
    const auto rs = runall(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(shown(cases[i].args) + (cases[i].intms ? " with Ctrl-C" : ""));
        const Result &r = rs[i];
        EXPECT_FALSE(r.end.timedout);
        EXPECT_EQ(r.end.status, 0) << r.end.err;
        EXPECT_WITHIN(r.took, latest(cases[i].latems, cases[i].ownms));
        const Counts c = counts(r.end.out);
        EXPECT_GT(c.tx, 0) << r.end.out;
        EXPECT_GT(c.rx, 0) << r.end.out;
        if (cases[i].got == ALL) {
            EXPECT_EQ(c.rx, c.tx) << r.end.out;
        }
        if (cases[i].tx) {
            EXPECT_EQ(c.tx, cases[i].tx) << r.end.out;
        }
    }
    return rs;
}

// A flood ends, at its deadline or on Ctrl-C, with the datagram its last
// pass took handed over: on loopback every request is answered.
TEST(PingEnd, FloodHandsOverItsLastPass)
{
    REQUIRE_ROOT();
    expectends({
        {{"-f", "-q", "-w", "1", "127.0.0.1"}, 0, 1000, 1500, ALL},
        {{"-f", "-q", "-w", "1", "127.0.0.1"}, 0, 1000, 1500, ALL},
        {{"-f", "-q", "127.0.0.1"}, 500, 500, 1500, ALL},
        {{"-f", "-q", "127.0.0.1"}, 500, 500, 1500, ALL},
    });
}

// A preload burst as long as the run ends at the deadline or on Ctrl-C,
// and the replies already queued by then are counted: the longest burst,
// 65536 of the largest requests, takes about 0.9 s natively.
TEST(PingEnd, BurstEndsAndCountsWhatCame)
{
    REQUIRE_ROOT();
    expectends({
        {{"-q", "-n", "-s", "65460", "-l", "65536", "-w", "1", "127.0.0.1"}, 0, 1000, 1500, SOME},
        {{"-q", "-n", "-s", "65460", "-l", "65536", "127.0.0.1"}, 500, 500, 1500, SOME},
        {{"-f", "-q", "-s", "65460", "-l", "65536", "-w", "1", "127.0.0.1"}, 0, 1000, 1500, SOME},
    });
}

// -c limits the requests, those of the preload burst included: on
// loopback a counted run sends its count and gets every one answered.
TEST(PingEnd, CountLimitsRequests)
{
    REQUIRE_ROOT();
    expectends({
        {{"-c", "3", "-l", "3", "127.0.0.1"}, 0, 0, 2000, ALL, 3},
        {{"-c", "3", "-l", "5", "127.0.0.1"}, 0, 0, 2000, ALL, 3},
        {{"-c", "3", "-l", "2", "127.0.0.1"}, 0, 1000, 1000, ALL, 3}, // the third one interval on
        {{"-f", "-c", "3", "-l", "5", "127.0.0.1"}, 0, 0, 2000, ALL, 3},
        {{"-f", "-q", "-c", "1000", "127.0.0.1"}, 0, 0, 5000, ALL, 1000},
    });
}

// A counted flood on this host's own address is over in moments and sends
// its count, no more: each reply comes during its request's send, and the
// count of replies ends the run at once, under -w too (where the requests
// go on only until the count of replies is in hand). A run that waited
// out a final second, or flooded on to the deadline, is caught.
TEST(PingEnd, CountedFloodOnItsOwnAddressEndsAtOnce)
{
    REQUIRE_ROOT();
    const std::vector<Case> cases = {
        {{"-f", "-q", "-c", "10", "127.0.0.1"}, 0, 0, 300, ALL, 10},
        {{"-f", "-q", "-w", "3", "-c", "10", "127.0.0.1"}, 0, 0, 300, ALL, 0},
        {{"-f", "-c", "10", "127.0.0.1"}, 0, 0, 300, ALL, 10},
    };
    const auto rs = expectends(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(shown(cases[i].args));
        const Counts c = counts(rs[i].end.out);
        EXPECT_EQ(c.rx, 10) << rs[i].end.out;
        EXPECT_LE(c.tx, 12) << rs[i].end.out; // a reply or two may come after the 10 ms a pass waits
    }
}

// A standard output that is a pipe with no reader (ping ... | head -1,
// once head is gone): the first line ends the run by SIGPIPE, as for any
// program, without a summary; with SIGPIPE ignored the run goes to its
// end, writing nothing, and then says that the output was lost, status 1.
TEST(PingEnd, ClosedOutputPipe)
{
    REQUIRE_ROOT();
    struct Pipe {
        bool ignored; // SIGPIPE ignored by whoever started ping
        int signal;   // that ended it, or 0
        int status;
        const char *err;
    } cases[] = {
        {false, SIGPIPE, -1, ""},
        {true, 0, 1, "ping: Broken pipe\n"},
    };
    for (const Pipe &c : cases) {
        SCOPED_TRACE(c.ignored ? "SIGPIPE ignored" : "SIGPIPE as it comes");
        Ended e;
        long long took = 0;
        std::string why;
        EXPECT_TRUE(innetns(
            [&] {
                const bool ignored = c.ignored;
                const long long t0 = nowms();
                Child child = spawnwith({PING_BIN, "-c", "2", "127.0.0.1"}, [ignored]() -> const char * {
                    int p[2];
                    if (pipe(p) < 0 || dup2(p[1], 1) < 0)
                        return "no pipe";
                    close(p[0]);
                    close(p[1]);
                    if (ignored)
                        std::signal(SIGPIPE, SIG_IGN);
                    return nullptr;
                });
                ASSERT_EQ(child.noexec, "");
                e = reap(child, 10000);
                took = nowms() - t0;
            },
            &why))
            << why;
        EXPECT_FALSE(e.timedout);
        EXPECT_EQ(e.signal, c.signal);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.err, c.err);
        // Either way no later than the run's own end, one second in.
        EXPECT_WITHIN(took, latest(1000, 1000));
    }
}

} // namespace
