// The bring-up options of ping end to end: the device or source address a
// request leaves by (-I), its time to live (-t), broadcast targets (-b) and
// the deadline of a run (-w); what start-up refuses before the banner and
// what it needs of the system around it. Each run in a network namespace
// of its own, against the TUN peer where a reply is needed.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "netlab.h"
#include "peer.h"

namespace {

constexpr int RUN_MS = 15000;                  // a -c 1 run that got no reply ends after 10 s
constexpr const char *OTHER_NAME = "peer1";    // a second device, on a network of its own
constexpr std::uint32_t OTHER_LOCAL = 0xc6336401; // 198.51.100.1, this namespace's address on it

std::string shown(const std::vector<std::string> &args)
{
    std::string line = "ping";
    for (const auto &a : args)
        line += " '" + a + "'";
    return line;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// With two devices up, the request to 192.0.2.2 (routed by peer0) leaves
// by the device -I names, with that device's address as its source, and by
// no other; an address given to -I becomes the source of a request that
// still follows the route. The peer on the device the request takes
// answers it, and the run ends with that reply.
TEST(PingBringup, InterfaceOrSourceAddress)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        bool other;          // the request leaves by the second device
        std::uint32_t src;   // its source address
    } cases[] = {
        {{}, false, NET_LOCAL},
        {{"-I", TUN_NAME}, false, NET_LOCAL},
        {{"-I", OTHER_NAME}, true, OTHER_LOCAL},
        {{"-I", "198.51.100.1"}, false, OTHER_LOCAL},
        {{"-q", "-f", "-I", OTHER_NAME}, true, OTHER_LOCAL},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{PING_BIN, "-c", "1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("192.0.2.2");
        SCOPED_TRACE(shown(std::vector<std::string>(argv.begin() + 1, argv.end())));
        std::string why;
        ASSERT_TRUE(innetns(
            [&] {
                std::string tunwhy;
                int first = opentun(&tunwhy);
                ASSERT_GE(first, 0) << tunwhy;
                int second = opentun(&tunwhy, OTHER_NAME, OTHER_LOCAL);
                ASSERT_GE(second, 0) << tunwhy;
                Peer chosen(c.other ? second : first);
                Peer idle(c.other ? first : second);
                Child ping = spawn(argv);
                Ended e = serve(chosen, ping, answer, RUN_MS);
                Child none;
                serve(idle, none, {}, 0); // only takes what the device holds
                close(first);
                close(second);

                EXPECT_FALSE(e.timedout);
                EXPECT_EQ(e.status, 0);
                EXPECT_EQ(e.err, "");
                EXPECT_TRUE(contains(e.out, "1 packets transmitted, 1 packets received, 0% packet loss\n")) << e.out;
                EXPECT_EQ(chosen.trouble, "");
                auto q = chosen.requests();
                ASSERT_EQ(q.size(), 1u);
                EXPECT_EQ(dotted(ipsrc(q[0].ip)), dotted(c.src));
                EXPECT_EQ(dotted(ipdst(q[0].ip)), dotted(NET_PEER));
                EXPECT_EQ(idle.requests().size(), 0u) << "a request left by the other device";
            },
            &why))
            << why;
    }
}

struct TtlCase {
    std::vector<std::string> args;
    int ttl;
};

// Runs each case against a peer that answers: two requests, both with ttl.
void expectttl(std::span<const TtlCase> cases)
{
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("192.0.2.2");
        SCOPED_TRACE(shown(args));
        Outcome r = pingpeer(args, answer, RUN_MS);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_FALSE(r.end.timedout);
        EXPECT_EQ(r.end.status, 0);
        EXPECT_EQ(r.end.err, "");
        auto q = r.peer.requests();
        ASSERT_EQ(q.size(), 2u);
        for (const auto &p : q)
            EXPECT_EQ(ipttl(p.ip), c.ttl);
    }
}

// The requests carry the time to live -t gives, in every mode; without -t
// the system's default (64 in a new namespace) stays.
TEST(PingBringup, TimeToLiveOnTheWire)
{
    REQUIRE_ROOT();
    const TtlCase cases[] = {
        {{"-c", "2", "-i", "1"}, 64},
        {{"-c", "2", "-i", "1", "-t", "1"}, 1},
        {{"-c", "2", "-i", "1", "-t", "255", "-t", "9"}, 9},
        {{"-c", "2", "-t", "200", "-f", "-q"}, 200},
    };
    expectttl(cases);
}

// The same with the record-route option on the socket as well.
TEST(PingBringup, TimeToLiveWithRecordRoute)
{
    REQUIRE_ROOT();
    SKIP_EMULATED(PING_BIN, IP_OPTIONS_EMULATED);
    const TtlCase cases[] = {
        {{"-c", "2", "-t", "255", "-R"}, 255},
    };
    expectttl(cases);
}

// A script that answers the first n Echo Requests and drops the rest.
Script answerfirst(std::size_t n)
{
    return [n](Peer &p, const Packet &in) {
        if (isrequest(in) && p.requests().size() <= n)
            answer(p, in);
    };
}

// A board that boots: it answers from its nth Echo Request on.
Script answerfrom(std::size_t n)
{
    return [n](Peer &p, const Packet &in) {
        if (isrequest(in) && p.requests().size() >= n)
            answer(p, in);
    };
}

// -w ends the run with the summary once the deadline has passed, counted
// from the first request, whatever wait was under way. With -c the count
// is of replies: the requests go on at the interval (or the flood's pace)
// until that many have come, which ends the run at once; a preload burst
// sends no more than the count, and pacing follows one interval after a
// burst of the whole count. Its exit status tells whether any reply
// arrived. The cases run at once, each in a namespace of its own.
TEST(PingBringup, Deadline)
{
    REQUIRE_ROOT();
    constexpr std::size_t ALL = 1000;
    struct Case {
        std::vector<std::string> args;
        std::string answers;       // what the peer answers, shown
        Script script;
        long long endms;           // when the run ends, from the first request
        std::size_t minreq, maxreq; // requests sent
        int status;
        const char *counts;        // the start of the summary's counts line
    } cases[] = {
        // No count: the deadline alone ends it.
        {{"-w", "2"}, "all", answerfirst(ALL), 2000, 2, 3, 0, nullptr},
        {{"-w", "2"}, "none", answerfirst(0), 2000, 2, 3, 1, nullptr},
        {{"-w", "2", "-q"}, "the first", answerfirst(1), 2000, 2, 3, 0, nullptr},
        // No reply: the requests go on until the deadline, the final wait
        // of 10 s never comes.
        {{"-w", "2", "-c", "1"}, "none", answerfirst(0), 2000, 2, 3, 1, nullptr},
        {{"-w", "1", "-c", "1", "-l", "2"}, "none", answerfirst(0), 1000, 1, 2, 1, nullptr},
        // The count of replies ends it as soon as they are in.
        {{"-w", "9", "-c", "2"}, "all", answerfirst(ALL), 1000, 2, 2, 0,
         "2 packets transmitted, 2 packets received, 0% packet loss"},
        {{"-w", "3", "-c", "2"}, "the first", answerfirst(1), 3000, 3, 4, 0, nullptr},
        // A board that answers from its third request on.
        {{"-w", "60", "-c", "1"}, "from the third", answerfrom(3), 2000, 3, 3, 0,
         "3 packets transmitted, 1 packets received, 66% packet loss"},
        {{"-w", "60", "-c", "3", "-l", "3"}, "from the third", answerfrom(3), 2000, 5, 5, 0,
         "5 packets transmitted, 3 packets received, 40% packet loss"},
        {{"-w", "60", "-c", "1", "-l", "3"}, "from the third", answerfrom(3), 2000, 3, 3, 0,
         "3 packets transmitted, 1 packets received, 66% packet loss"},
        // A flood waits at most 10 ms for a reply before its next request:
        // a peer slower than that (an emulated machine) is sent one more
        // request per 10 ms the run took (see below).
        {{"-w", "60", "-c", "5", "-f", "-q"}, "from the third", answerfrom(3), 0, 7, 8, 0, nullptr},
        // Without -w the count caps the requests, in a flood too.
        {{"-c", "5", "-f", "-q"}, "from the third", answerfrom(3), 1000, 5, 5, 0,
         "5 packets transmitted, 3 packets received, 40% packet loss"},
        // Flood: the deadline ends the stream of requests.
        {{"-w", "1", "-f", "-q"}, "none", answerfirst(0), 1000, 20, 200, 1, nullptr},
        {{"-w", "1", "-f", "-c", "100000"}, "none", answerfirst(0), 1000, 20, 200, 1, nullptr},
    };
    // Timed from the first request's own send time, which the prober reads
    // just after it sets the deadline (however late the peer thread read
    // the request), to the moment the peer saw the prober end.
    constexpr long long EARLY_MS = 50; // the send time's own reading
    constexpr long long LATE_MS = 1500; // a loaded machine wakes the prober late
    std::vector<Outcome> runs(std::size(cases));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        threads.emplace_back([&, i] {
            std::vector<std::string> args = cases[i].args;
            args.push_back("192.0.2.2");
            runs[i] = pingpeer(args, cases[i].script, RUN_MS);
        });
    }
    for (auto &t : threads)
        t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const Outcome &r = runs[i];
        std::vector<std::string> args = c.args;
        args.push_back("192.0.2.2");
        SCOPED_TRACE(shown(args) + " answering " + c.answers);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_FALSE(r.end.timedout);
        EXPECT_EQ(r.end.status, c.status);
        EXPECT_EQ(r.end.err, "");
        EXPECT_EQ(r.peer.trouble, "");
        auto q = r.peer.requests();
        ASSERT_FALSE(q.empty());
        // A flood's requests until the deadline are as many as the machine
        // can send; the others' are the program's own.
        const bool flood = std::find(c.args.begin(), c.args.end(), "-f") != c.args.end() && c.answers == "none";
        if (flood)
            EXPECT_WITHIN(q.size(), fewest(static_cast<long long>(c.minreq)));
        else
            EXPECT_GE(q.size(), c.minreq);
        const long long first = reqsent(q[0]);
        ASSERT_GE(first, 0) << "the first request carries no send time";
        const long long took = r.stopped - first;
        const bool slack = c.endms == 0; // the flood ended by its count of replies
        EXPECT_LE(q.size(), c.maxreq + (slack ? static_cast<std::size_t>(took / 10) : 0)) << "in " << took << " ms";
        EXPECT_GE(took, c.endms - EARLY_MS);
        EXPECT_WITHIN(took, latest(LATE_MS, c.endms));
        EXPECT_TRUE(contains(r.end.out, "\n--- 192.0.2.2 ping statistics ---\n")) << r.end.out;
        if (c.counts) {
            EXPECT_TRUE(contains(r.end.out, std::string("\n") + c.counts + "\n")) << r.end.out;
        }
        if (std::find(c.args.begin(), c.args.end(), "-q") != c.args.end()) {
            EXPECT_FALSE(contains(r.end.out, "bytes from")) << r.end.out;
        }
    }
}

constexpr const char *DOWN_NAME = "down0";       // a device that is down, with OTHER_LOCAL

// Takes the device down (it keeps its address).
bool setdown(const char *name, std::string &why)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (!ok)
        why = std::string("taking ") + name + " down: " + std::strerror(errno);
    if (fd >= 0)
        close(fd);
    return ok;
}

// A source the prober could never hear on, a device that is down, and a
// broadcast target without -b: each refused with its text and status 1
// before the banner, so nothing reaches standard output. The namespace has
// peer0 (192.0.2.1/24, up) and down0 (198.51.100.1/24, down).
TEST(PingBringup, RefusedBeforeTheBanner)
{
    REQUIRE_ROOT();
    const std::string noaddr = ": Cannot assign requested address\n";
    const std::string bcast = " is a broadcast address; use -b to ping it.\n";
    const std::string down = "ping: interface down0: Network is down\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-I", "192.0.2.255", "192.0.2.2"}, "ping: source address 192.0.2.255" + noaddr},
        {{"-I", "127.255.255.255", "127.0.0.1"}, "ping: source address 127.255.255.255" + noaddr},
        {{"-I", "255.255.255.255", "192.0.2.2"}, "ping: source address 255.255.255.255" + noaddr},
        {{"-I", "224.1.2.3", "192.0.2.2"}, "ping: source address 224.1.2.3" + noaddr},
        {{"-I", "239.255.255.250", "-f", "-q", "192.0.2.2"}, "ping: source address 239.255.255.250" + noaddr},
        {{"-I", DOWN_NAME, "192.0.2.2"}, down},
        {{"-I", DOWN_NAME, "127.0.0.1"}, down},
        {{"-I", "198.51.100.1", "192.0.2.2"}, down},
        {{"-I", "198.51.100.1", "127.0.0.1"}, down},
        {{"192.0.2.255"}, "ping: 192.0.2.255" + bcast},
        {{"255.255.255.255"}, "ping: 255.255.255.255" + bcast},
        {{"127.255.255.255"}, "ping: 127.255.255.255" + bcast},
        {{"-f", "-q", "-I", "peer0", "all.test"}, "ping: 192.0.2.255" + bcast}, // the address, not the name
    };
    std::string why;
    ASSERT_TRUE(innetns(
        [&] {
            std::string tunwhy;
            int up = opentun(&tunwhy);
            ASSERT_GE(up, 0) << tunwhy;
            int other = opentun(&tunwhy, DOWN_NAME, OTHER_LOCAL);
            ASSERT_GE(other, 0) << tunwhy;
            ASSERT_TRUE(setdown(DOWN_NAME, tunwhy)) << tunwhy;
            for (const auto &c : cases) {
                std::vector<std::string> argv{PING_BIN, "-c", "1"};
                argv.insert(argv.end(), c.args.begin(), c.args.end());
                SCOPED_TRACE(shown(c.args));
                Child ping = spawn(argv);
                Ended e = reap(ping, RUN_MS);
                EXPECT_FALSE(e.timedout);
                EXPECT_EQ(e.status, 1);
                EXPECT_EQ(e.err, c.err);
                EXPECT_EQ(e.out, "");
            }
            close(other);
            close(up);
        },
        &why, "127.0.0.1 localhost\n192.0.2.255 all.test\n"))
        << why;
}

// Answers the first Echo Request from 192.0.2.2 and from 192.0.2.3, the
// rest from 192.0.2.2 alone.
void answertwice(Peer &p, const Packet &in)
{
    if (!isrequest(in))
        return;
    for (std::uint32_t src : {NET_PEER, NET_PEER + 1}) {
        Echo how;
        how.src = src;
        if (src == NET_PEER || p.requests().size() == 1)
            p.send(echoreply(in, how));
    }
}

// With -b the broadcast address of the peer's network is a target: the
// requests go out to it, and of the replies from two hosts the first
// counts and the second is a duplicate.
TEST(PingBringup, BroadcastTargetWithB)
{
    REQUIRE_ROOT();
    Outcome r = pingpeer({"-b", "-n", "-c", "2", "192.0.2.255"}, answertwice, RUN_MS);
    ASSERT_TRUE(r.made) << r.why;
    EXPECT_FALSE(r.end.timedout);
    EXPECT_EQ(r.end.status, 0);
    EXPECT_EQ(r.end.err, "");
    EXPECT_TRUE(contains(r.end.out, "PING 192.0.2.255 (192.0.2.255): 56 data bytes\n")) << r.end.out;
    EXPECT_TRUE(contains(r.end.out, "64 bytes from 192.0.2.2: icmp_seq=0 ttl=64 time=")) << r.end.out;
    EXPECT_TRUE(contains(r.end.out, "64 bytes from 192.0.2.3: icmp_seq=0 ttl=64 time=")) << r.end.out;
    EXPECT_TRUE(contains(r.end.out, " ms (DUP!)\n")) << r.end.out;
    EXPECT_TRUE(contains(r.end.out, "2 packets transmitted, 2 packets received, +1 duplicates, 0% packet loss\n"))
        << r.end.out;
    auto q = r.peer.requests();
    ASSERT_EQ(q.size(), 2u);
    for (const auto &req : q)
        EXPECT_EQ(dotted(ipdst(req.ip)), "192.0.2.255");
}

// -t sets the time to live of multicast requests too; without it they
// leave with the system's multicast default, 1. The peer answers from its
// unicast address.
TEST(PingBringup, MulticastTimeToLive)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        int ttl;
    } cases[] = {
        {{"-c", "1", "-I", "peer0", "224.1.2.3"}, 1},
        {{"-c", "1", "-t", "5", "-I", "peer0", "224.1.2.3"}, 5},
        {{"-c", "1", "-t", "255", "-I", "peer0", "-q", "-f", "239.1.1.1"}, 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(shown(c.args));
        Outcome r = pingpeer(
            c.args,
            [](Peer &p, const Packet &in) {
                if (!isrequest(in))
                    return;
                Echo how;
                how.src = NET_PEER;
                p.send(echoreply(in, how));
            },
            RUN_MS);
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_EQ(r.end.status, 0) << r.end.err;
        auto q = r.peer.requests();
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(ipttl(q[0].ip), c.ttl);
    }
}

// Started with standard input, output or error closed, the prober opens
// them on /dev/null first: no socket takes their place, what would go to
// a closed one goes nowhere, and the run is the usual one.
TEST(PingBringup, ClosedStandardDescriptors)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<int> closed;
        bool out; // standard output is there to read
        bool err;
    } cases[] = {
        {{0}, true, true},
        {{1}, false, true},
        {{2}, true, false},
        {{0, 1}, false, true},
        {{0, 1, 2}, false, false},
    };
    std::string why;
    ASSERT_TRUE(innetns(
        [&] {
            for (const auto &c : cases) {
                std::string line = "closed:";
                for (int fd : c.closed)
                    line.append(" ").append(std::to_string(fd));
                SCOPED_TRACE(line);
                Captured got = capturerun({PING_BIN, "-c", "1", "127.0.0.1"}, [&]() -> const char * {
                    for (int fd : c.closed)
                        close(fd);
                    return nullptr;
                });
                EXPECT_EQ(got.status, 0);
                EXPECT_EQ(got.err, "");
                if (c.out)
                    EXPECT_TRUE(contains(got.out, "1 packets transmitted, 1 packets received, 0% packet loss\n"))
                        << got.out;
                else
                    EXPECT_EQ(got.out, "");
            }
        },
        &why))
        << why;
}

// A system without a protocol database (an initramfs, a rescue image)
// still gets ICMP: its number is the standard one.
TEST(PingBringup, NoProtocolDatabase)
{
    REQUIRE_ROOT();
    Ended e;
    std::string why;
    ASSERT_TRUE(innetns(
        [&] {
            ASSERT_TRUE(overlay("/etc/protocols", "", &why)) << why;
            Child ping = spawn({PING_BIN, "-c", "1", "127.0.0.1"});
            e = reap(ping, RUN_MS);
        },
        &why))
        << why;
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    EXPECT_TRUE(contains(e.out, "1 packets transmitted, 1 packets received, 0% packet loss\n")) << e.out;
}

} // namespace
