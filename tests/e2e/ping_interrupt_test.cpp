// Ctrl-C while the socket is never idle: a flood on this host's own address
// (every wait finds a datagram queued) and a normal run that a stream of
// foreign ICMP keeps busy. Each run must end on the interrupt with one
// whole summary and the status of its replies.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"

namespace {

constexpr int RUN_MS = 1000;   // the run's time before the interrupt
constexpr int END_MS = 2000;   // the time it has to end after it
constexpr int STREAMERS = 3;   // threads writing the foreign stream

// Checks that out ends in exactly one whole summary for 127.0.0.1: the
// header, a counts line whose loss agrees with its counts, and the
// round-trip line when replies came (every reply carries a send time), and
// nothing after it.
void expectsummary(const std::string &out)
{
    const std::string head = "\n--- 127.0.0.1 ping statistics ---\n";
    const std::size_t at = out.find(head);
    ASSERT_NE(at, std::string::npos) << "no summary; output ends: " << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    EXPECT_EQ(out.find(head, at + 1), std::string::npos) << "a second summary";
    const std::string rest = out.substr(at + head.size());
    long tx = -1, rx = -1, loss = -1, dup = 0;
    int used = 0;
    if (std::sscanf(rest.c_str(), "%ld packets transmitted, %ld packets received, +%ld duplicates, %ld%% packet loss\n%n",
                    &tx, &rx, &dup, &loss, &used) != 4) {
        dup = 0;
        ASSERT_EQ(std::sscanf(rest.c_str(), "%ld packets transmitted, %ld packets received, %ld%% packet loss\n%n", &tx,
                              &rx, &loss, &used),
                  3)
            << "counts line: " << rest;
    }
    ASSERT_GT(used, 0) << rest;
    EXPECT_GE(tx, 1) << rest;
    ASSERT_LE(rx, tx) << rest;
    EXPECT_EQ(loss, (tx - rx) * 100 / tx) << rest;
    const std::string rtt = rest.substr(static_cast<std::size_t>(used));
    if (rx + dup == 0) { // a stream that fills the receive buffer may crowd every reply out
        EXPECT_EQ(rtt, "") << "output after the summary";
        return;
    }
    long lo = -1, avg = -1, hi = -1;
    int end = 0;
    ASSERT_EQ(std::sscanf(rtt.c_str(), "round-trip min/avg/max = %ld/%ld/%ld ms\n%n", &lo, &avg, &hi, &end), 3) << rtt;
    EXPECT_EQ(static_cast<std::size_t>(end), rtt.size()) << "output after the summary: " << rtt;
    EXPECT_LE(lo, avg) << rtt;
    EXPECT_LE(avg, hi) << rtt;
}

} // namespace

TEST(PingInterrupt, EndsRunsThatNeverWaitIdle)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        bool stream; // a peer streams foreign ICMP at this host meanwhile
    };
    const Case cases[] = {
        {{"-f", "-q", "127.0.0.1"}, false},
        {{"-f", "-c", "10000000", "127.0.0.1"}, false},
        {{"-f", "-l", "100", "127.0.0.1"}, false},
        {{"127.0.0.1"}, true},
    };
    for (const Case &k : cases) {
        std::string line = "ping";
        for (const auto &a : k.args)
            line += " " + a;
        SCOPED_TRACE(line + (k.stream ? ", foreign ICMP streaming in" : ""));
        std::string why;
        ASSERT_TRUE(innetns(
            [&] {
                int tun = -1;
                if (k.stream) {
                    tun = opentun(&why);
                    ASSERT_GE(tun, 0) << why;
                }
                std::vector<std::string> argv{PING_BIN};
                argv.insert(argv.end(), k.args.begin(), k.args.end());
                Child c = spawn(argv);
                ASSERT_GT(c.pid, 0);
                // Echo Replies from 192.0.2.2 with an identifier that is not
                // the prober's: it takes each and drops it, one per wait.
                // Bare 8-byte ones, so that many fit in its receive buffer and
                // it never runs empty.
                std::atomic<bool> stop{false};
                std::vector<std::thread> streamers;
                Bytes dgram;
                if (k.stream) {
                    const std::uint16_t foreign = static_cast<std::uint16_t>((c.pid & 0xffff) ^ 0x8000);
                    Bytes body(4, 0);
                    std::memcpy(body.data(), &foreign, 2);
                    dgram = ipv4(NET_PEER, NET_LOCAL, 1, icmpmsg(0, 0, body));
                    // Several writers, so the stream outruns one reader.
                    for (int i = 0; i < STREAMERS; ++i)
                        streamers.emplace_back([&stop, &dgram, tun] {
                            const long long until = nowms() + RUN_MS + allowance(END_MS) + 1000;
                            while (!stop && nowms() < until)
                                if (write(tun, dgram.data(), dgram.size()) < 0 && errno != EAGAIN && errno != EINTR)
                                    break;
                        });
                }
                sleepms(RUN_MS);
                const long long sent = nowms();
                kill(c.pid, SIGINT);
                Ended e = reap(c, END_MS);
                const long long took = nowms() - sent;
                stop = true;
                for (auto &th : streamers)
                    th.join();
                if (tun >= 0)
                    close(tun);
                EXPECT_FALSE(e.timedout) << "still running " << allowance(END_MS) << " ms after the interrupt";
                EXPECT_EQ(e.signal, 0) << "ended by signal " << e.signal;
                // 1 when a stream crowded every reply out.
                EXPECT_EQ(e.status, e.out.find(" 0 packets received, ") == std::string::npos ? 0 : 1) << e.err;
                EXPECT_WITHIN(took, latest(END_MS));
                EXPECT_EQ(e.err, "");
                expectsummary(e.out);
            },
            &why))
            << why;
    }
}

// A prober started with SIGINT blocked (a mask its starter left it, which
// exec keeps) answers Ctrl-C as any other: at once, while it waits for the
// next of its requests six seconds apart, and during its start-up, while
// it waits for a name server that never answers (there, as for any
// program, the interrupt ends it before it has anything to sum up).
TEST(PingInterrupt, AnInheritedBlockedInterruptIsAnswered)
{
    REQUIRE_ROOT();
    auto blocked = []() -> const char * {
        sigset_t intr;
        sigemptyset(&intr);
        sigaddset(&intr, SIGINT);
        return sigprocmask(SIG_BLOCK, &intr, nullptr) < 0 ? "sigprocmask" : nullptr;
    };
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *after; // the interrupt once this is out
        bool named;        // the target's name waits for a dead name server
    } cases[] = {
        {"paced", {"-n", "-i", "6", "127.0.0.1"}, "bytes from 127.0.0.1", false},
        {"starting", {"board.test"}, nullptr, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string why;
        ASSERT_TRUE(innetns(
            [&] {
                int dns = -1;
                if (k.named) {
                    dns = deadnameserver(&why);
                    ASSERT_GE(dns, 0) << why;
                }
                std::vector<std::string> argv{PING_BIN};
                argv.insert(argv.end(), k.args.begin(), k.args.end());
                Child c = spawnwith(argv, blocked);
                ASSERT_EQ(c.noexec, "");
                if (k.after) {
                    EXPECT_TRUE(waitout(c, k.after, 3000));
                } else {
                    // Its lookup under way: the first query is out.
                    std::vector<std::string> asked;
                    for (const long long until = nowms() + allowance(5000); asked.empty() && nowms() < until;
                         sleepms(5))
                        asked = queries(dns);
                    EXPECT_FALSE(asked.empty()) << "no query reached the name server";
                }
                const long long sent = nowms();
                kill(c.pid, SIGINT);
                Ended e = reap(c, 15000);
                const long long took = nowms() - sent;
                if (dns >= 0)
                    close(dns);
                EXPECT_FALSE(e.timedout);
                EXPECT_WITHIN(took, latest(1000)) << "the interrupt was held";
                if (k.named) {
                    EXPECT_EQ(e.signal, SIGINT) << e.out << e.err;
                } else {
                    EXPECT_EQ(e.signal, 0);
                    EXPECT_EQ(e.status, 0) << e.err;
                    expectsummary(e.out);
                }
            },
            &why))
            << why;
    }
}
