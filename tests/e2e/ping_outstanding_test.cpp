// Requests left unanswered, reported as they happen (-O): the line for
// request N comes when request N + 1 goes without a reply to N, a late reply
// still gets its own line, and -q, a flood or a run without -O print none.
// Against the TUN peer, which leaves chosen sequence numbers unanswered.
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"

namespace {

constexpr int RUN_MS = 20000;
constexpr int LATE_MS = 1500; // the reply to request 2 comes half an interval after request 3

// Answers 0 and 3 at once, 2 late, 1 never.
void script(Peer &p, const Packet &in)
{
    if (!isrequest(in))
        return;
    const int seq = reqseq(in);
    if (seq == 0 || seq == 3)
        p.send(echoreply(in));
    else if (seq == 2)
        p.send(echoreply(in), LATE_MS);
}

// The lines of out that say which request is unanswered, in order.
std::vector<std::string> noanswers(const std::string &out)
{
    std::vector<std::string> got;
    for (const auto &l : lines(out))
        if (l.find("no answer yet") != std::string::npos)
            got.push_back(l);
    return got;
}

// Wall-clock milliseconds of now, less monotonic ones: to bring a -D time to the peer's clock.
long long walloffset()
{
    timespec w;
    clock_gettime(CLOCK_REALTIME, &w);
    return w.tv_sec * 1000LL + w.tv_nsec / 1000000 - nowms();
}

} // namespace

// Each line comes when the next request goes, after the reply line of the
// request before, and before the late reply's own line.
TEST(PingOutstanding, ReportedWhenTheNextRequestGoes)
{
    REQUIRE_ROOT();
    Outcome r = pingpeer({"-O", "-c", "4", "192.0.2.2"}, script, RUN_MS);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    EXPECT_EQ(r.end.err, "");
    const auto ls = lines(r.end.out);
    ASSERT_GE(ls.size(), 6u) << r.end.out;
    EXPECT_NE(ls[1].find("icmp_seq=0 "), std::string::npos) << r.end.out;
    EXPECT_EQ(ls[2], "no answer yet for icmp_seq=1") << r.end.out;
    EXPECT_EQ(ls[3], "no answer yet for icmp_seq=2") << r.end.out;
    EXPECT_NE(ls[4].find("icmp_seq=3 "), std::string::npos) << r.end.out;
    EXPECT_NE(ls[5].find("icmp_seq=2 "), std::string::npos) << r.end.out; // late, still shown
    EXPECT_EQ(noanswers(r.end.out).size(), 2u) << r.end.out; // never for the last request
    EXPECT_NE(r.end.out.find("4 packets transmitted, 3 packets received, 25% packet loss"), std::string::npos)
        << r.end.out;
}

// With -D the line starts with the wall-clock time at which it was seen:
// when the next request went.
TEST(PingOutstanding, TimestampedWithD)
{
    REQUIRE_ROOT();
    Outcome r = pingpeer({"-D", "-O", "-c", "3", "192.0.2.2"}, script, RUN_MS);
    ASSERT_TRUE(r.made) << r.why;
    const long long offset = walloffset();
    const auto q = r.peer.requests();
    ASSERT_EQ(q.size(), 3u) << r.end.out;
    const auto got = noanswers(r.end.out);
    ASSERT_EQ(got.size(), 1u) << r.end.out;
    long sec = 0, usec = 0;
    int used = 0;
    ASSERT_EQ(std::sscanf(got[0].c_str(), "[%ld.%6ld] %n", &sec, &usec, &used), 2) << got[0];
    EXPECT_EQ(got[0].substr(static_cast<std::size_t>(used)), "no answer yet for icmp_seq=1");
    EXPECT_EQ(got[0][static_cast<std::size_t>(used) - 9], '.') << "six digits of microseconds: " << got[0];
    const long long at = sec * 1000LL + usec / 1000 - offset; // on the peer's clock
    EXPECT_WITHIN(q[2].ms - at, latest(200)) << got[0];
    EXPECT_WITHIN(at - q[2].ms, latest(200)) << got[0];
}

// None under -q, in a flood, or without -O.
TEST(PingOutstanding, QuietFloodOrNotAsked)
{
    REQUIRE_ROOT();
    const std::vector<std::string> runs[] = {
        {"-O", "-q", "-c", "3", "192.0.2.2"},
        {"-O", "-f", "-c", "3", "192.0.2.2"},
        {"-c", "3", "192.0.2.2"},
    };
    for (const auto &args : runs) {
        Outcome r = pingpeer(args, script, RUN_MS);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_EQ(r.peer.requests().size(), 3u);
        EXPECT_EQ(noanswers(r.end.out).size(), 0u) << r.end.out;
        EXPECT_NE(r.end.out.find("3 packets transmitted, "), std::string::npos) << r.end.out;
    }
}

// A prober stopped (SIGSTOP) for 3 s just after request 1 went, while its
// reply comes 300 ms after it: when it goes on, the alarm that came meanwhile
// finds the reply queued, takes it and reports nothing; every reply has its
// line, in order, before the next request.
TEST(PingOutstanding, ReplyQueuedDuringAStopIsNoMissingOne)
{
    REQUIRE_ROOT();
    Script script = [](Peer &p, const Packet &in) {
        if (!isrequest(in))
            return;
        if (reqseq(in) == 1) {
            p.signal(SIGSTOP);
            p.signal(SIGCONT, 3000);
        }
        p.send(echoreply(in), 300);
    };
    Outcome r = pingpeer({"-n", "-O", "-c", "3", "192.0.2.2"}, script, RUN_MS);
    ASSERT_TRUE(r.made) << r.why;
    ASSERT_EQ(r.peer.signalled.size(), 2u) << r.end.out;
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    EXPECT_EQ(noanswers(r.end.out).size(), 0u) << r.end.out;
    const auto ls = lines(r.end.out);
    ASSERT_GE(ls.size(), 4u) << r.end.out;
    const char *const seqs[] = {"icmp_seq=0 ", "icmp_seq=1 ", "icmp_seq=2 "};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NE(ls[1 + i].find(seqs[i]), std::string::npos) << r.end.out;
    EXPECT_NE(r.end.out.find("3 packets transmitted, 3 packets received, 0% packet loss"), std::string::npos)
        << r.end.out;
}
