// Storms of SIGALRM and SIGINT at every stage of a run: the preload burst,
// paced replies, a flood toward the peer and toward loopback, the final
// wait. Whatever comes in, the run ends with one whole summary and the
// status of its replies, without a crash and within its time.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"

namespace {

constexpr int STORM = 2000;     // signals of each kind in one storm
constexpr int STORM_MS = 100;   // over which each kind is spread
constexpr int RUNMS = 30000;    // bound on a whole run, generous for the sanitized build

// Checks that out ends in exactly one summary of a run to host, whole and
// consistent, and nothing after it.
void expectsummary(const std::string &out, const std::string &host)
{
    const std::string head = "\n--- " + host + " ping statistics ---\n";
    const std::size_t at = out.find(head);
    ASSERT_NE(at, std::string::npos) << "no summary in: " << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    EXPECT_EQ(out.find(head, at + 1), std::string::npos) << "a second summary";
    const std::string rest = out.substr(at + head.size());
    long tx = -1, rx = -1, dup = 0, mn = 0, avg = 0, mx = 0;
    int used = 0;
    ASSERT_EQ(std::sscanf(rest.c_str(), "%ld packets transmitted, %ld packets received, %n", &tx, &rx, &used), 2)
        << rest;
    std::string tail = rest.substr(static_cast<std::size_t>(used));
    int dupused = 0;
    if (std::sscanf(tail.c_str(), "+%ld duplicates, %n", &dup, &dupused) == 1 && dupused > 0)
        tail = tail.substr(static_cast<std::size_t>(dupused));
    EXPECT_GE(tx, rx);
    std::string want;
    if (tx > 0)
        want = std::to_string((tx - rx) * 100 / tx) + "% packet loss";
    want += "\n";
    if (rx > 0) {
        const std::size_t rt = tail.find("round-trip min/avg/max = ");
        ASSERT_NE(rt, std::string::npos) << rest;
        ASSERT_EQ(std::sscanf(tail.c_str() + rt, "round-trip min/avg/max = %ld/%ld/%ld ms", &mn, &avg, &mx), 3)
            << rest;
        EXPECT_LE(mn, avg);
        EXPECT_LE(avg, mx);
        want += "round-trip min/avg/max = " + std::to_string(mn) + "/" + std::to_string(avg) + "/" +
                std::to_string(mx) + " ms\n";
    }
    EXPECT_EQ(tail, want) << "summary: " << rest;
}

// How a run ended: by itself, in time, with a summary, and status 0 when a
// reply came, 1 when none did.
void expectclean(const Ended &e, const std::string &host)
{
    EXPECT_FALSE(e.timedout) << "the run hung";
    EXPECT_EQ(e.signal, 0) << "killed by signal " << e.signal;
    EXPECT_EQ(e.status, e.out.find(" 0 packets received, ") == std::string::npos ? 0 : 1) << e.err;
    expectsummary(e.out, host);
}

// Queues a storm on the peer from now: STORM alarms, and STORM interrupts
// starting after the alarms' spread (or mixed in with them).
void storm(Peer &p, bool mixed)
{
    for (int i = 0; i < STORM; ++i) {
        const int ms = i * STORM_MS / STORM;
        p.signal(SIGALRM, ms);
        p.signal(SIGINT, mixed ? ms : STORM_MS + ms);
    }
}

// Script: answers requests when asked to and raises the storm once the nth
// request has come in.
Script stormafter(std::size_t n, bool replies, bool mixed)
{
    auto seen = std::make_shared<std::size_t>(0);
    return [=](Peer &p, const Packet &in) {
        if (!isrequest(in))
            return;
        if (replies)
            p.send(echoreply(in));
        if (++*seen == n)
            storm(p, mixed);
    };
}

struct Case {
    const char *name;
    std::vector<std::string> args;
    std::size_t after;   // the storm starts at this request
    bool replies;        // the peer answers
    bool mixed;          // interrupts among the alarms from the start
};

} // namespace

TEST(PingStorm, AgainstThePeer)
{
    REQUIRE_ROOT();
    const std::vector<Case> cases = {
        // Large requests, so the burst lasts while the storm comes in.
        {"preload burst", {"-l", "1000", "-s", "8000", "192.0.2.2"}, 1, false, true},
        {"preload burst, answered", {"-l", "1000", "192.0.2.2"}, 1, true, false},
        {"paced replies", {"192.0.2.2"}, 2, true, false},
        {"paced replies, mixed", {"192.0.2.2"}, 2, true, true},
        {"flood", {"-f", "192.0.2.2"}, 50, true, false},
        {"flood, mixed", {"-f", "192.0.2.2"}, 50, true, true},
        {"final wait", {"-c", "2", "192.0.2.2"}, 2, false, false},
        {"final wait, mixed", {"-c", "2", "192.0.2.2"}, 2, true, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Outcome r = pingpeer(k.args, stormafter(k.after, k.replies, k.mixed), RUNMS);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_GE(r.peer.requests().size(), k.after) << "the storm never started";
        EXPECT_FALSE(r.peer.signalled.empty());
        expectclean(r.end, "192.0.2.2");
    }
}

// A flood on this host's own loopback keeps the socket always readable
// (each request comes back twice): the storm has to get through anyway.
TEST(PingStorm, FloodOnLoopback)
{
    REQUIRE_ROOT();
    for (bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "mixed" : "alarms, then interrupts");
        Ended e;
        std::string why;
        ASSERT_TRUE(innetns([&] {
            Child c = spawn({PING_BIN, "-f", "127.0.0.1"});
            // The first mark comes after the handlers are in.
            if (waitout(c, "\n.", RUNMS)) {
                for (int i = 0; i < STORM; ++i) {
                    kill(c.pid, SIGALRM);
                    if (mixed)
                        kill(c.pid, SIGINT);
                    if (i % 100 == 99)
                        sleepms(STORM_MS * 100 / STORM);
                }
                for (int i = 0; i < STORM; ++i)
                    kill(c.pid, SIGINT);
            }
            e = reap(c, RUNMS);
        }, &why)) << why;
        expectclean(e, "127.0.0.1");
    }
}
