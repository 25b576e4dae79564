// Reverse lookups against a name server that never answers: the run goes
// on while a name is looked up, ends on Ctrl-C or the deadline at once,
// times the datagrams that arrive meanwhile as they come, looks each
// address up once, and once a lookup has gone unanswered for the bound
// no line waits for a name; against a slow one, lines wait for their
// names one after the other.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netlab.h"
#include "peer.h"

namespace {

constexpr int RUN_MS = 20000;
constexpr long long PROMPT_MS = 1000; // "at once" on a loaded machine; a lookup is let wait 2 s
// A loopback round trip on a loaded machine, at most: the time shown is the
// kernel's stamp of the arrival less the send time, which a slow machine
// does not lengthen (only a prober held between the two), so it is not
// scaled; a time taken after a lookup's wait would be near its 2 s.
constexpr long TRUE_MS = 500;

// A line of standard output and when it was first seen complete.
struct Seen {
    std::string line;
    long long ms;
};

// A thread beside the test, told to stop and joined by over(), or when
// it is destroyed: the last member of what owns it, so that it is gone
// before anything it uses.
struct Beside {
    Beside() = default;
    Beside(const Beside &) = delete;
    Beside &operator=(const Beside &) = delete;
    ~Beside() { over(); }
    void over()
    {
        stop = true;
        if (t.joinable())
            t.join();
    }
    std::atomic<bool> stop{false};
    std::thread t;
};

// Watches the child's standard output every few milliseconds until told
// to stop, noting each line as it comes.
struct Watch {
    explicit Watch(const Child &c)
    {
        run.t = std::thread([this, &c] {
            std::size_t done = 0;
            for (int i = 0; i < RUN_MS && !run.stop; ++i) {
                const std::string out = outof(c);
                const long long now = nowms();
                std::size_t at = 0;
                for (std::size_t n = 0, nl; (nl = out.find('\n', at)) != std::string::npos; ++n, at = nl + 1)
                    if (n >= done) {
                        seen.push_back({out.substr(at, nl - at), now});
                        ++done;
                    }
                sleepms(2);
            }
        });
    }
    std::vector<Seen> seen; // read once run is over()
    Beside run;
};

// A name server that answers every reverse query after delay_ms, with
// the name n<last label>.test ("n2.test" for 2.2.0.192.in-addr.arpa), on
// the deadnameserver device fd, until it is destroyed.
struct SlowNameServer {
    SlowNameServer(int fd, int delay_ms)
    {
        run.t = std::thread([this, fd, delay_ms] {
            struct Due {
                long long at;
                Bytes dgram;
            };
            std::vector<Due> due;
            std::uint8_t buf[2048];
            for (int i = 0; i < RUN_MS && !run.stop; ++i) {
                pollfd pfd{fd, POLLIN, 0};
                poll(&pfd, 1, 1);
                for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
                    if (Bytes answer = answerto(Bytes(buf, buf + n)); !answer.empty())
                        due.push_back({nowms() + delay_ms, std::move(answer)});
                for (auto d = due.begin(); d != due.end();)
                    if (d->at <= nowms()) {
                        if (write(fd, d->dgram.data(), d->dgram.size()) < 0)
                            trouble = "write failed";
                        d = due.erase(d);
                    } else {
                        ++d;
                    }
            }
        });
    }

    // The answer to a query in ip: its header and question, and one PTR
    // record; empty for anything else.
    static Bytes answerto(const Bytes &ip)
    {
        constexpr std::size_t UDP_HEADER = 8, DNS_HEADER = 12;
        const auto udp = icmpof(ip);
        if (ipproto(ip) != IPPROTO_UDP || udp.size() < UDP_HEADER + DNS_HEADER || (udp[2] << 8 | udp[3]) != 53)
            return {};
        const auto dns = udp.subspan(UDP_HEADER);
        std::size_t end = DNS_HEADER;
        while (end < dns.size() && dns[end] != 0 && end + 1 + dns[end] <= dns.size())
            end += 1 + dns[end];
        if (end + 5 > dns.size() || dns[DNS_HEADER] == 0)
            return {};
        end += 5; // the empty label, type and class
        const std::string first(reinterpret_cast<const char *>(dns.data() + DNS_HEADER + 1), dns[DNS_HEADER]);
        const std::string label = "n" + first;
        const std::string labels = std::string(1, static_cast<char>(label.size())) + label + "\4test";
        Bytes name(labels.begin(), labels.end());
        name.push_back(0);
        // The query's identifier; a response, recursion desired and
        // available, no error; the one question, one answer, nothing else.
        Bytes m{dns[0], dns[1], 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
        m.insert(m.end(), dns.begin() + DNS_HEADER, dns.begin() + static_cast<long>(end));
        // The question's name by pointer, PTR, IN, 60 s, the name.
        for (int c : {0xc0, 0x0c, 0, 12, 0, 1, 0, 0, 0, 60, 0})
            m.push_back(static_cast<std::uint8_t>(c));
        m.push_back(static_cast<std::uint8_t>(name.size()));
        m.insert(m.end(), name.begin(), name.end());
        return udp4(ip, m);
    }
    static Bytes udp4(const Bytes &query, const Bytes &payload)
    {
        const auto q = icmpof(query);
        return udp(ipdst(query), ipsrc(query), 53, static_cast<std::uint16_t>(q[0] << 8 | q[1]), payload);
    }

    std::string trouble;
    Beside run;
};

struct Outcomes {
    Ended end;
    Peer peer;
    long long stopped = 0;          // nowms() when the prober was seen to end
    std::vector<std::string> asked; // the queries that reached the name server (when it never answers)
    std::vector<Seen> seen;         // the lines of standard output as they came, when watched
};

// What the name server of a run does and what the run's test looks at.
struct Server {
    int answerms = -1;  // answers each query this long after it (SlowNameServer); -1: never
    bool watch = false; // note when each line comes (Watch)
};

// Runs the prober with args in a namespace of its own whose name server
// never answers (resolvopts as deadnameserver takes them), or answers as
// server says, against the peer answering through script; hosts, when
// given, is the namespace's hosts file.
Outcomes deadns(const std::vector<std::string> &args, const Script &script, const char *resolvopts = nullptr,
           const char *hosts = nullptr, Server server = {})
{
    Outcomes r;
    std::string why;
    const bool made = innetns(
        [&] {
            std::string setup;
            const int tun = opentun(&setup);
            ASSERT_GE(tun, 0) << setup;
            const int dns = deadnameserver(&setup, resolvopts);
            ASSERT_GE(dns, 0) << setup;
            r.peer = Peer(tun);
            std::vector<std::string> argv{PING_BIN};
            argv.insert(argv.end(), args.begin(), args.end());
            Child c = spawn(argv);
            {
                std::unique_ptr<SlowNameServer> slow;
                if (server.answerms >= 0)
                    slow = std::make_unique<SlowNameServer>(dns, server.answerms);
                std::unique_ptr<Watch> w;
                if (server.watch)
                    w = std::make_unique<Watch>(c);
                r.end = serve(r.peer, c, script, RUN_MS);
                r.stopped = nowms();
                if (w) {
                    w->run.over();
                    r.seen = w->seen;
                }
                if (slow) {
                    slow->run.over();
                    EXPECT_EQ(slow->trouble, "");
                }
            }
            r.asked = queries(dns);
            close(dns);
            close(tun);
        },
        &why, hosts);
    EXPECT_TRUE(made) << why;
    EXPECT_EQ(r.peer.trouble, "");
    return r;
}

// A case with -R, which cannot run under an emulator (IP_OPTIONS_EMULATED):
// the other cases of its table still do.
bool emulatedrr(const std::vector<std::string> &args)
{
    return foreign(PING_BIN) && std::find(args.begin(), args.end(), "-R") != args.end();
}

// The route every reply of these runs carries, its addresses unnamed.
const std::vector<const char *> ROUTE = {"192.0.2.2", "192.0.2.9", "192.0.2.2", "192.0.2.9"};

// Answers every request with a reply carrying the route.
void routed(Peer &p, const Packet &in)
{
    if (!isrequest(in))
        return;
    Echo how;
    how.opts = fullrr(ROUTE);
    p.send(echoreply(in, how));
}

// Answers the first request with a Time Exceeded message (which names its
// sender under -v) and nothing else.
void exceeded(Peer &p, const Packet &in)
{
    if (isrequest(in) && p.requests().size() == 1)
        p.send(icmperror(in.ip, 11, 0));
}

// Ctrl-C while the text of a datagram waits for a name (the resolver would
// take 10 s) ends the run at once, with the datagram shown by address and
// one whole summary.
TEST(PingNames, InterruptDuringALookup)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        Script script;
        const char *shown; // the datagram's text, by address
    } cases[] = {
        {{"-R", "192.0.2.2"}, routed, "\nRR: \t192.0.2.2\n\t192.0.2.9\n\t192.0.2.2\n\t192.0.2.9\n"},
        {{"-v", "192.0.2.2"}, exceeded, "bytes from 192.0.2.2: Time to live exceeded\n"},
        {{"-f", "-R", "192.0.2.2"}, routed, "\nRR: \t192.0.2.2\n\t192.0.2.9\n\t192.0.2.2\n\t192.0.2.9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        if (emulatedrr(c.args))
            continue;
        Outcomes r = deadns(c.args, interruptafter(1, 500, c.script));
        ASSERT_EQ(r.peer.signalled.size(), 1u) << r.end.out;
        EXPECT_FALSE(r.end.timedout);
        // A Time Exceeded is no answer.
        EXPECT_EQ(r.end.status, c.args[0] == "-v" ? 1 : 0) << r.end.err;
        EXPECT_WITHIN(r.stopped - r.peer.signalled[0], latest(PROMPT_MS)) << r.end.out;
        EXPECT_NE(r.end.out.find(c.shown), std::string::npos) << r.end.out;
        EXPECT_EQ(count(r.end.out, "\n--- 192.0.2.2 ping statistics ---\n"), 1u) << r.end.out;
        EXPECT_NE(r.end.out.find(" packets transmitted, "), std::string::npos) << r.end.out;
        EXPECT_EQ(r.end.err, "");
    }
}

// The deadline ends a run whose text waits for a name at the deadline, not
// when the lookup would have answered; with nothing but that message, the
// status says no reply came.
TEST(PingNames, DeadlineDuringALookup)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        Script script;
        int status;
    } cases[] = {
        {{"-R", "-w", "1", "192.0.2.2"}, routed, 0},
        {{"-v", "-w", "1", "192.0.2.2"}, exceeded, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        if (emulatedrr(c.args))
            continue;
        Outcomes r = deadns(c.args, c.script);
        auto q = r.peer.requests();
        ASSERT_FALSE(q.empty()) << r.end.err;
        EXPECT_FALSE(r.end.timedout);
        EXPECT_EQ(r.end.status, c.status) << r.end.out;
        EXPECT_WITHIN(r.stopped - q[0].ms, latest(PROMPT_MS, 1000)) << r.end.out;
        EXPECT_EQ(count(r.end.out, "\n--- 192.0.2.2 ping statistics ---\n"), 1u) << r.end.out;
    }
}

// On this host's own address with -v the prober's own request comes first
// and its sender is looked up; its reply, queued right behind it, is taken
// and timed while the lookup runs, and shown afterwards with its true time.
// The pacing goes on meanwhile; a deadline that ends the wait still counts
// the reply that had come.
TEST(PingNames, RepliesDuringALookupAreTimedAsTheyCome)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        const char *counts;
        int status;
    } cases[] = {
        {{"-v", "-c", "2", "192.0.2.1"}, "2 packets transmitted, 2 packets received, 0% packet loss", 0},
        {{"-v", "-w", "1", "-i", "2", "192.0.2.1"}, "1 packets transmitted, 1 packets received, 0% packet loss", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        Outcomes r = deadns(c.args, {});
        EXPECT_FALSE(r.end.timedout);
        EXPECT_EQ(r.end.status, c.status) << r.end.out;
        const std::string &out = r.end.out;
        EXPECT_NE(out.find("64 bytes from 192.0.2.1: Echo Request\n"), std::string::npos) << out;
        // Loopback answers at once; a time taken after the wait would be
        // near its 2 s (or the 1 s of the deadline).
        const std::string line = "64 bytes from 192.0.2.1: icmp_seq=0 ttl=64 time=";
        const std::size_t at = out.find(line);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_LT(std::atol(out.c_str() + at + line.size()), TRUE_MS) << out;
        EXPECT_NE(out.find(std::string("\n") + c.counts + "\n"), std::string::npos) << out;
        long lo = -1, avg = -1, hi = -1;
        const std::size_t rt = out.find("round-trip min/avg/max = ");
        ASSERT_NE(rt, std::string::npos) << out;
        ASSERT_EQ(std::sscanf(out.c_str() + rt, "round-trip min/avg/max = %ld/%ld/%ld ms", &lo, &avg, &hi), 3) << out;
        EXPECT_LT(hi, TRUE_MS) << out;
    }
}

// A reply that carries a route (no -R asked for it) waits for the names of
// its addresses; the reply right behind it is taken and timed meanwhile.
TEST(PingNames, ReplyBehindARouteIsTimedAsItComes)
{
    REQUIRE_ROOT();
    Script script = [](Peer &p, const Packet &in) {
        if (!isrequest(in))
            return;
        Echo how;
        if (reqseq(in) == 0)
            how.opts = fullrr(ROUTE);
        p.send(echoreply(in, how));
    };
    Outcomes r = deadns({"-l", "1", "-c", "2", "192.0.2.2"}, script);
    EXPECT_FALSE(r.end.timedout);
    EXPECT_EQ(r.end.status, 0) << r.end.out;
    const std::string &out = r.end.out;
    const std::string line = "64 bytes from 192.0.2.2: icmp_seq=1 ttl=64 time=";
    const std::size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_LT(std::atol(out.c_str() + at + line.size()), TRUE_MS) << out;
    EXPECT_NE(out.find("\nRR: \t192.0.2.2\n\t192.0.2.9\n\t192.0.2.2\n\t192.0.2.9\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n2 packets transmitted, 2 packets received, 0% packet loss\n"), std::string::npos) << out;
}

// Under -w a counted run sends no request once its count of replies has
// come: not while the last of them waits for the names of its route (the
// name server silent), nor while it is held behind another reply that
// waits (-l 1: both requests go at once). Each run sends as many requests
// as its count, on a path that loses nothing.
TEST(PingNames, NoRequestOnceTheCountHasCome)
{
    REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        const char *counts;
    } cases[] = {
        {{"-c", "1", "-w", "2", "192.0.2.2"}, "\n1 packets transmitted, 1 packets received, 0% packet loss\n"},
        {{"-l", "1", "-c", "2", "-w", "5", "192.0.2.2"},
         "\n2 packets transmitted, 2 packets received, 0% packet loss\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        Outcomes r = deadns(c.args, routed);
        EXPECT_FALSE(r.end.timedout);
        EXPECT_EQ(r.end.status, 0) << r.end.out;
        EXPECT_EQ(r.peer.requests().size(), static_cast<std::size_t>(std::stoi(c.args[c.args.size() - 4])))
            << r.end.out;
        EXPECT_NE(r.end.out.find(c.counts), std::string::npos) << r.end.out;
    }
}

// A route that repeats its addresses, on every reply: each address is asked
// of the name server once in the whole run, and one the hosts file names is
// never asked at all and shows its name.
TEST(PingNames, EachAddressLookedUpOnce)
{
    REQUIRE_ROOT();
    SKIP_EMULATED(PING_BIN, IP_OPTIONS_EMULATED);
    const char *hosts = "198.51.100.7 hop.test\n";
    // The named hop comes first: a line's names are looked up one at a time
    // in the order it names them, so its answer never waits behind the dead
    // server's and the first report shows it however slow the machine. The
    // unnamed hops show their numbers whether their lookups fail or run out
    // of time.
    const std::vector<const char *> route = {"198.51.100.7", "192.0.2.2", "192.0.2.9",
                                             "198.51.100.7", "192.0.2.2", "192.0.2.9"};
    Script script = [&](Peer &p, const Packet &in) {
        if (!isrequest(in))
            return;
        Echo how;
        how.opts = fullrr(route);
        p.send(echoreply(in, how));
    };
    // One try of 1 s a lookup, so both unnamed addresses get theirs well
    // within the run's 3 s.
    Outcomes r = deadns({"-R", "-c", "4", "192.0.2.2"}, script, "timeout:1 attempts:1", hosts);
    EXPECT_FALSE(r.end.timedout);
    EXPECT_EQ(r.end.status, 0) << r.end.out;
    std::vector<std::string> asked = r.asked;
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"2.2.0.192.in-addr.arpa", "9.2.0.192.in-addr.arpa"}));
    const std::string list = "\nRR: \thop.test (198.51.100.7)\n\t192.0.2.2\n\t192.0.2.9\n"
                             "\thop.test (198.51.100.7)\n\t192.0.2.2\n\t192.0.2.9\n";
    EXPECT_EQ(count(r.end.out, list), 1u) << r.end.out;
    EXPECT_EQ(count(r.end.out, "\t(same route)\n"), 3u) << r.end.out;
    EXPECT_NE(r.end.out.find("\n4 packets transmitted, 4 packets received, 0% packet loss\n"), std::string::npos)
        << r.end.out;
}

// A name server on this host's loopback that is not there refuses each
// query at once with a Port Unreachable message, which -v reports, from
// this host's own address: the address whose lookup sent the query. It is
// looked up once in the run, so the messages are those of that one
// lookup's tries and a counted flood on loopback ends as promptly as
// without them.
TEST(PingNames, RefusedQueriesOnLoopbackAskNoMore)
{
    REQUIRE_ROOT();
    Ended e;
    long long took = 0;
    std::string why, setup = "not run";
    ASSERT_TRUE(innetns(
        [&] {
            if (!overlay("/etc/resolv.conf", "nameserver 127.0.0.1\n", &setup))
                return;
            setup.clear();
            const long long t0 = nowms();
            Child c = spawn({PING_BIN, "-f", "-q", "-v", "-c", "50", "127.0.0.1"});
            e = reap(c, RUN_MS);
            took = nowms() - t0;
        },
        &why, "192.0.2.7 seven.test\n"))
        << why;
    ASSERT_EQ(setup, "");
    const std::string head = e.out.substr(0, 4000); // a run that asks on and on prints megabytes
    EXPECT_FALSE(e.timedout) << head;
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_NE(e.out.find("\n50 packets transmitted, 50 packets received, 0% packet loss\n"), std::string::npos)
        << head;
    const std::size_t refused = count(e.out, ": Destination Port Unreachable\n");
    EXPECT_GE(refused, 1u) << "no query reached the loopback name server:\n" << head;
    EXPECT_LE(refused, 4u) << "more queries than one lookup's tries:\n" << head;
    EXPECT_WITHIN(took, latest(PROMPT_MS, 1000)) << head;
}

// A flood whose replies come a little after each request, each twice,
// so that its passes take them in batches, most after the wait: the
// message before the sixth reply waits for its sender's name (the name
// server never answers), the reply and its duplicate that come meanwhile
// are held and then counted with the times they came at, and the count
// of replies ends the run.
TEST(PingNames, FloodHoldsWhatComesDuringALookup)
{
    REQUIRE_ROOT();
    Script script = [](Peer &p, const Packet &in) {
        if (!isrequest(in))
            return;
        if (p.requests().size() == 6)
            p.send(icmperror(in.ip, 11, 0, 0, addr4("192.0.2.50")), 3);
        p.send(echoreply(in), 6);
        p.send(echoreply(in), 6);
    };
    Outcomes r = deadns({"-f", "-v", "-c", "10", "192.0.2.2"}, script);
    EXPECT_FALSE(r.end.timedout);
    EXPECT_EQ(r.end.status, 0) << r.end.err;
    const std::string &out = r.end.out;
    const std::size_t msg = out.find("36 bytes from 192.0.2.50: Time to live exceeded\n");
    ASSERT_NE(msg, std::string::npos) << out;
    // After the message and its two lines of dump, the marks of the reply
    // and duplicate held meanwhile (and of any other reply that came), in
    // the order they came: before the next request's mark (". \b \b ." with
    // no blanks, not ". ." and the backspaces later).
    std::size_t after = out.find('\n', msg);
    for (int i = 0; i < 2 && after != std::string::npos; ++i)
        after = out.find('\n', after + 1);
    ASSERT_NE(after, std::string::npos) << out;
    const std::string marks = out.substr(after + 1);
    EXPECT_GE(marks.find('.'), 2u) << out;
    EXPECT_EQ(marks.find_first_not_of('\b'), marks.find('.')) << out;
    EXPECT_NE(out.find("\n10 packets transmitted, 10 packets received, +"), std::string::npos) << out;
    long lo = -1, avg = -1, hi = -1;
    const std::size_t rt = out.find("round-trip min/avg/max = ");
    ASSERT_NE(rt, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + rt, "round-trip min/avg/max = %ld/%ld/%ld ms", &lo, &avg, &hi), 3) << out;
    EXPECT_LT(hi, TRUE_MS) << out;
    const auto q = r.peer.requests();
    ASSERT_EQ(q.size(), 10u);
    EXPECT_WITHIN(r.stopped - reqsent(q[0]), latest(PROMPT_MS, 2000)) << out;
}

// For each request, a Time Exceeded from a sender of its own: 192.0.2.10
// for the first, 192.0.2.11 for the second, and so on.
void newsenders(Peer &p, const Packet &in)
{
    if (isrequest(in))
        p.send(icmperror(in.ip, 11, 0, 0, NET_PEER + 8 + static_cast<std::uint32_t>(p.requests().size())));
}

// With -v, a name server that never answers and a new sender every
// second: the first line waits its 2 s for a name, the lines after it do
// not wait at all, each printed at once by address.
TEST(PingNames, SilentNameServerHoldsNoLine)
{
    REQUIRE_ROOT();
    Server watched;
    watched.watch = true;
    const Outcomes r = deadns({"-v", "-w", "7", "192.0.2.2"}, newsenders, nullptr, nullptr, watched);
    const Ended &end = r.end;
    const std::vector<Seen> &seen = r.seen;
    const auto got = r.peer.requests();
    EXPECT_FALSE(end.timedout);
    EXPECT_EQ(end.status, 1) << end.out;
    ASSERT_GE(got.size(), 6u) << end.out;
    const long long first = reqsent(got[0]);
    ASSERT_GE(first, 0);
    std::size_t checked = 0;
    for (std::size_t k = 0; k < got.size(); ++k) {
        const std::string line = "36 bytes from " + dotted(NET_PEER + 9 + static_cast<std::uint32_t>(k)) +
                                 ": Time to live exceeded";
        const auto at = std::find_if(seen.begin(), seen.end(), [&](const Seen &l) { return l.line == line; });
        // The last request's message may come after the deadline.
        if (at == seen.end() && k + 1 == got.size())
            continue;
        ASSERT_NE(at, seen.end()) << line << " in:\n" << end.out;
        const long long sent = reqsent(got[k]); // the message follows its request at once
        if (sent - first < 2000)
            continue;
        EXPECT_WITHIN(at->ms - sent, latest(200)) << line << " printed late:\n" << end.out;
        ++checked;
    }
    EXPECT_GE(checked, 4u) << end.out;
}

// A slow name server (each answer 700 ms after its query) and two
// messages from two senders at once, then the reply: the first line waits
// for its name, the second (taken meanwhile) waits for its own after it,
// each shows its name, and the reply that came during both waits is shown
// last with its true trip time.
TEST(PingNames, TwoLinesWaitOnASlowNameServer)
{
    REQUIRE_ROOT();
    Script script = [](Peer &p, const Packet &in) {
        if (!isrequest(in))
            return;
        p.send(icmperror(in.ip, 11, 0, 0, addr4("192.0.2.11")));
        p.send(icmperror(in.ip, 11, 0, 0, addr4("192.0.2.12")));
        p.send(echoreply(in), 50);
    };
    Server slow;
    slow.answerms = 700;
    const Outcomes r = deadns({"-v", "-c", "1", "192.0.2.2"}, script, nullptr, nullptr, slow);
    const Ended &end = r.end;
    EXPECT_FALSE(end.timedout);
    EXPECT_EQ(end.status, 0) << end.err;
    const std::string &out = end.out;
    const std::size_t one = out.find("\n36 bytes from n11.test (192.0.2.11): Time to live exceeded\n");
    const std::size_t two = out.find("\n36 bytes from n12.test (192.0.2.12): Time to live exceeded\n");
    const std::string reply = "\n64 bytes from 192.0.2.2: icmp_seq=0 ttl=64 time=";
    const std::size_t three = out.find(reply);
    ASSERT_NE(one, std::string::npos) << out;
    ASSERT_NE(two, std::string::npos) << out;
    ASSERT_NE(three, std::string::npos) << out;
    EXPECT_LT(one, two) << out;
    EXPECT_LT(two, three) << out;
    EXPECT_LT(std::atol(out.c_str() + three + reply.size()), TRUE_MS) << out;
    EXPECT_NE(out.find("\n1 packets transmitted, 1 packets received, 0% packet loss\n"), std::string::npos) << out;
}

} // namespace
