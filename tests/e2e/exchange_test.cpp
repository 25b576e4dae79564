// End-to-end tests of server and client: the real programs, each test in a
// network namespace of its own, with test sockets on loopback as the other
// side where a test needs a peer that misbehaves.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "link6.h"
#include "netlab.h"
#include "peer.h"
#include "tcp.h"

namespace {

constexpr int PORT = 8000;
constexpr std::size_t BLOCK = 1024;
// Bound on anything that normally takes milliseconds (a start, an answer),
// generous for a loaded machine running sanitized builds.
constexpr int WAITMS = 10000;

const std::string START = "SERVER: Starting Server program ... \n";
const std::string READY = "SERVER: Ready to accept client requests on port 8000\n";
const std::string ARRIVED = "SERVER: A Client Packet has arrived.\n";
const std::string SENT = "SERVER: Processed data packet sent to Client.\n";
const std::string CLOSEDEARLY = "SERVER: Client closed the connection without sending.\n";
const std::string TIMEDOUT = "SERVER: Error receiving packet from Client.\n: Connection timed out\n";
constexpr int BOUND = 256; // connections the server keeps open at once

const std::string CONNECTING = "CLIENT: Starting to connect to server.\n";
const std::string CONNECTED = "CLIENT: Connected to server.\n";
const std::string SENDDONE = "CLIENT: Completed send packet.\n";
const std::string RECEIVED = "CLIENT: Received Confirmation packet.\n\n";

std::string repeat(std::size_t n, char ch) { return std::string(n, ch); }

// A block of BLOCK bytes: head, then zero bytes.
std::string padded(const std::string &head) { return std::string(head).append(BLOCK - head.size(), '\0'); }

// Makes the client's build-time server address an address of this
// namespace, when it is not a loopback address already.
void ownserveraddress()
{
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET6, SERVER_ADDRESS, &a6) == 1) {
        std::string why;
        if (!IN6_IS_ADDR_LOOPBACK(&a6)) {
            ASSERT_TRUE(addaddr6("lo", SERVER_ADDRESS, 128, &why)) << why;
        }
        return;
    }
    ASSERT_EQ(inet_pton(AF_INET, SERVER_ADDRESS, &a4), 1)
        << "a build-time address with a scope names a device the test's namespace does not have: " << SERVER_ADDRESS;
    if ((ntohl(a4.s_addr) >> 24) == 127)
        return;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo:1");
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = a4;
    std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    int r = ioctl(fd, SIOCSIFADDR, &ifr);
    int err = errno;
    close(fd);
    ASSERT_EQ(r, 0) << "adding " << SERVER_ADDRESS << " to lo: " << std::strerror(err);
}

// Runs fn in a network namespace of its own in which SERVER_ADDRESS is local.
void netns(const std::function<void()> &fn)
{
    std::string why;
    ASSERT_TRUE(innetns(
        [&] {
            ownserveraddress();
            if (!::testing::Test::HasFatalFailure())
                fn();
        },
        &why))
        << why;
}

// Starts server and waits for its ready line.
Child startserver()
{
    Child c = spawn({SERVER_BIN});
    EXPECT_GT(c.pid, 0);
    EXPECT_TRUE(waitout(c, READY, WAITMS)) << "server not ready; stdout: " << outof(c)
                                           << " stderr: " << errof(c);
    return c;
}

// Kills and reaps a child that a test leaves running (a failed assertion
// returns early); a child already reaped has no pid left.
struct Reaper {
    Child &c;
    ~Reaper()
    {
        if (c.pid > 0) {
            kill(c.pid, SIGKILL);
            reap(c, WAITMS);
        }
    }
};

// Ends a server that is still serving (by its pid) and collects its output.
Ended stopserver(Child &c)
{
    if (c.pid > 0)
        kill(c.pid, SIGTERM);
    return reap(c, WAITMS);
}

// Stops a server that is still serving and expects its whole output, its
// error output, and its end by the stop (not by itself).
void expectserved(Child &server, const std::string &out, const std::string &err = "")
{
    Ended s = stopserver(server);
    EXPECT_EQ(s.out, out);
    EXPECT_EQ(s.err, err);
    EXPECT_EQ(s.signal, SIGTERM) << "the server ended by itself, status " << s.status;
}

// Runs the client with argv (after prepare, when given) and expects a
// completed exchange.
void expectexchange(const std::vector<std::string> &argv, const std::function<const char *()> &prepare = {})
{
    Child client = spawnwith(argv, prepare);
    Reaper client_guard{client};
    Ended c = reap(client, WAITMS);
    EXPECT_EQ(c.out, CONNECTING + CONNECTED + SENDDONE + RECEIVED);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.status, 0);
}

// A test connection to port 8000 on loopback (from the local address
// source, when given); a failure to make one fails the test.
int dial(const char *source = nullptr)
{
    const int fd = tcpdial(false, source);
    if (fd < 0)
        ADD_FAILURE() << "connect: " << std::strerror(errno);
    return fd;
}

// A test connection to port 8000 as soon as something listens there,
// within the time bound; -1 when nothing does.
int dialwhenlistening()
{
    int fd = -1;
    for (const long long end = nowms() + allowance(WAITMS); fd < 0 && nowms() < end; sleepms(10))
        fd = tcpdial();
    return fd;
}

// Everything the server answers, up to its close: also proves that it has
// printed its sent line, which comes before the close.
std::string readtoeof(int fd) { return readupto(fd, 4 * BLOCK); }

void sendall(int fd, const std::string &bytes)
{
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()))
        << std::strerror(errno);
}

// Closes a connection with a reset instead of an orderly close.
void resetclose(int fd)
{
    linger l{1, 0};
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0) << std::strerror(errno);
    close(fd);
}

// One exchange from a test socket: sends bytes (none: only shuts down its
// sending side) and returns the whole answer.
std::string ask(const std::string &bytes)
{
    int fd = dial();
    if (fd < 0)
        return "";
    if (bytes.empty())
        shutdown(fd, SHUT_WR);
    else
        sendall(fd, bytes);
    std::string answer = readtoeof(fd);
    close(fd);
    return answer;
}

// A listening test socket on port 8000, standing in for the server or for
// another program that holds the port: on addr (IPv4 or IPv6), by default
// on every address; an IPv6 socket takes IPv4 too unless v6only.
int listener(const char *addr = "::", bool v6only = false)
{
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, addr, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(PORT);
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, addr, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(PORT);
        len = sizeof *v6;
    }
    EXPECT_GT(len, 0u) << addr;
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    int only = v6only;
    if (ss.ss_family == AF_INET6) {
        EXPECT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only), 0) << std::strerror(errno);
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&ss), len), 0) << addr << ": " << std::strerror(errno);
    EXPECT_EQ(listen(fd, 10), 0) << std::strerror(errno);
    return fd;
}

// Accepts one connection within the time bound, or returns -1.
int acceptone(int l)
{
    pollfd p{l, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(allowance(WAITMS))) != 1)
        return -1;
    int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        tcptimeouts(fd);
    return fd;
}

// True once this namespace holds a connection on port 8000 in TIME_WAIT (in
// the IPv6 table for the dual-stack server's connections, mapped or not).
bool timewait8000()
{
    bool found = false;
    for (const char *table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
        FILE *f = std::fopen(table, "r");
        if (!f)
            continue;
        char line[512];
        while (!found && std::fgets(line, sizeof line, f)) {
            unsigned port = 0, state = 0;
            if (std::sscanf(line, " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", &port, &state) == 2)
                found = port == PORT && state == 0x06;
        }
        std::fclose(f);
    }
    return found;
}

} // namespace

TEST(Exchange, ClientAgainstServer)
{
    REQUIRE_ROOT();
    netns([] {
        Child server = startserver();
        Reaper server_guard{server};
        // Fill the server's buffer first, so its answer to the last test
        // socket (which sends nothing) shows what the client left there.
        EXPECT_EQ(ask(repeat(BLOCK, 'A')), repeat(BLOCK, 'A'));

        expectexchange({CLIENT_BIN});

        EXPECT_EQ(ask("x"), padded("x")) << "the client's block is not 1024 zero bytes";

        expectserved(server, START + READY + ARRIVED + SENT + ARRIVED + SENT + ARRIVED + SENT);
    });
}

// Each connection is answered with its own bytes, zero-filled to a block:
// nothing of an earlier connection, nor of one open beside it, shows in
// another's answer.
TEST(Exchange, ServerAnswersEachConnectionWithItsOwnBytes)
{
    REQUIRE_ROOT();
    netns([] {
        struct Step {
            std::string send; // empty: close the sending side without sending
            std::string answer;
        };
        const std::vector<Step> steps = {
            {repeat(BLOCK, 'A'), repeat(BLOCK, 'A')},
            {repeat(10, 'A'), padded(repeat(10, 'A'))},
            {repeat(3, 'B'), padded(repeat(3, 'B'))},
            {"", ""}, // nothing arrived: nothing sent
            {"C", padded("C")},
        };
        Child server = startserver();
        Reaper server_guard{server};
        std::string lines = START + READY;
        for (std::size_t i = 0; i < steps.size(); i++) {
            EXPECT_EQ(ask(steps[i].send), steps[i].answer) << "exchange " << i;
            lines += steps[i].send.empty() ? CLOSEDEARLY : ARRIVED + SENT;
        }
        // Two connections open at once: the later one's long block is
        // served first, then the earlier one's short block.
        int early = dial(), late = dial();
        ASSERT_GE(early, 0);
        ASSERT_GE(late, 0);
        sendall(late, repeat(BLOCK, 'L'));
        EXPECT_EQ(readtoeof(late), repeat(BLOCK, 'L'));
        sendall(early, "e");
        EXPECT_EQ(readtoeof(early), padded("e"));
        close(early);
        close(late);
        lines += ARRIVED + SENT + ARRIVED + SENT;
        expectserved(server, lines);
    });
}

// A client that resets its connection before sending costs only that
// connection: the failed receive is reported and the next client served.
TEST(Exchange, ServerGoesOnAfterAFailedReceive)
{
    REQUIRE_ROOT();
    netns([] {
        Child server = startserver();
        Reaper server_guard{server};
        int fd = dial();
        if (fd >= 0)
            resetclose(fd);
        EXPECT_EQ(ask("R"), padded("R"));
        expectserved(server, START + READY + ARRIVED + SENT,
                     "SERVER: Error receiving packet from Client.\n: Connection reset by peer\n");
    });
}

// Whether a connection whose peer has the port port is in this namespace's
// TCP tables (either family: the server's socket is an IPv6 one).
bool peerheld(int port)
{
    for (const char *file : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
        FILE *f = std::fopen(file, "r");
        if (!f)
            continue;
        char line[512];
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) {
            unsigned p = 0;
            if (std::sscanf(line, " %*u: %*[0-9A-Fa-f]:%*x %*[0-9A-Fa-f]:%x", &p) == 1)
                found = static_cast<int>(p) == port;
        }
        std::fclose(f);
        if (found)
            return true;
    }
    return false;
}

// The server's send to a client that has sent its block, closed its side
// and then reset the connection fails with a broken pipe: that is reported,
// not a silent death by SIGPIPE, and the next client is served. The server
// is stopped meanwhile, so the connection waits to be taken until the reset
// has hit it.
TEST(Exchange, ServerGoesOnAfterAFailedSend)
{
    REQUIRE_ROOT();
    netns([] {
        Child server = startserver();
        Reaper server_guard{server};
        ASSERT_EQ(kill(server.pid, SIGSTOP), 0) << std::strerror(errno);
        int gone = dial(); // waits in the listen queue
        ASSERT_GE(gone, 0);
        sendall(gone, "xxxxx");
        shutdown(gone, SHUT_WR);
        // Once the server's side has acknowledged the close, this end sits
        // in FIN_WAIT2 and the reset hits a connection in CLOSE_WAIT.
        long long end = nowms() + allowance(WAITMS);
        tcp_info ti{};
        socklen_t tilen = sizeof ti;
        while (getsockopt(gone, IPPROTO_TCP, TCP_INFO, &ti, &tilen) == 0 && ti.tcpi_state != TCP_FIN_WAIT2 &&
               nowms() < end)
            sleepms(5);
        EXPECT_EQ(ti.tcpi_state, TCP_FIN_WAIT2);
        sockaddr_in self{};
        socklen_t selflen = sizeof self;
        ASSERT_EQ(getsockname(gone, reinterpret_cast<sockaddr *>(&self), &selflen), 0) << std::strerror(errno);
        const int port = ntohs(self.sin_port);
        resetclose(gone);
        // The reset may be taken in by the kernel a moment after the close
        // (on a slow machine, later than the server's wake-up): the server
        // goes on only once its side of the connection has gone from the
        // table, closed by it.
        while (peerheld(port) && nowms() < end)
            sleepms(5);
        EXPECT_FALSE(peerheld(port)) << "the reset never reached the server's side";
        ASSERT_EQ(kill(server.pid, SIGCONT), 0) << std::strerror(errno);

        EXPECT_EQ(ask("w"), padded("w"));
        expectserved(server, START + READY + ARRIVED + ARRIVED + SENT,
                     "SERVER: Sending confirmation packet to Client failed.\n: Broken pipe\n");
    });
}

// A client that connects and sends nothing holds nobody: the client behind
// it is served at once, and the silent one's connection is reported as
// timed out and closed after 10 s.
TEST(Exchange, ServerDropsASilentClientAfterTenSeconds)
{
    REQUIRE_ROOT();
    netns([] {
        constexpr int LONGMS = 3 * WAITMS;
        Child server = startserver();
        Reaper server_guard{server};
        const long long t0 = nowms();
        int silent = dial();
        ASSERT_GE(silent, 0);
        tcptimeouts(silent, LONGMS);
        EXPECT_EQ(ask("N"), padded("N"));
        EXPECT_WITHIN(nowms() - t0, latest(1000)) << "the silent client held the next one";
        EXPECT_EQ(readupto(silent, 1, LONGMS), "") << "the silent client got an answer";
        const long long waited = nowms() - t0;
        EXPECT_GE(waited, 9900) << "the silent client lost its connection early";
        EXPECT_WITHIN(waited, latest(3000, 10000)) << "the silent client was kept too long";
        close(silent);
        expectserved(server, START + READY + ARRIVED + SENT, TIMEDOUT);
    });
}

namespace {

// True while fd's connection is open: nothing to read, no end.
bool stillopen(int fd)
{
    char b;
    return recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// True once the peer has closed fd's connection without sending, within a
// second (or as much longer as the machine is slow).
bool closedbypeer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char b;
    return poll(&p, 1, static_cast<int>(allowance(1000))) == 1 && recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

std::string times(std::size_t n, const std::string &text)
{
    std::string r;
    for (std::size_t i = 0; i < n; ++i)
        r += text;
    return r;
}

// How many connections the server reports having closed to make room, the
// sum of its report lines in err (how many lines, in lines); -1 when err
// holds anything else.
long evictions(const std::string &err, std::size_t *count = nullptr)
{
    long sum = 0;
    const std::vector<std::string> all = lines(err);
    for (const std::string &line : all) {
        long n = 0;
        char tail[16] = "";
        if (std::sscanf(line.c_str(), "SERVER: Too many connections: closed %ld silent %15s", &n, tail) != 2 ||
            n < 1 || std::string(tail) != (n == 1 ? "one." : "ones.") ||
            line != "SERVER: Too many connections: closed " + std::to_string(n) + " silent " + tail)
            return -1;
        sum += n;
    }
    if (count)
        *count = all.size();
    return sum;
}

// Past its bound on open connections, each connection the server takes
// makes room by closing one: of the peer address that holds the most
// connections, the one silent longest. One connection from an address of
// its own, opened first (so the one silent longest of all), stays open
// while the hoarder's oldest are closed; the closes are reported summed,
// at most one line a second; a client still completes its exchange.
// prepare sets the server up (nullptr: as it is); it can keep bound
// connections.
void beyondthebound(const std::function<const char *()> &prepare, int bound)
{
    netns([&] {
        Child server = prepare ? spawnwith({SERVER_BIN}, prepare) : spawn({SERVER_BIN});
        Reaper server_guard{server};
        ASSERT_TRUE(waitout(server, READY, WAITMS)) << "server not ready: " << errof(server);
        constexpr int MORE = 3;
        const long long t0 = nowms();
        std::vector<int> held{dial("127.0.0.3")};
        for (int i = 1; i < bound + MORE; ++i) {
            held.push_back(dial("127.0.0.2"));
            ASSERT_GE(held.back(), 0);
        }
        for (int i = 1; i <= MORE; ++i)
            EXPECT_TRUE(closedbypeer(held[i])) << "the hoarder's connection " << i << " is still open after "
                                               << allowance(1000) << " ms: 1000 ms on a native machine times the "
                                               << "slowdown " << slowdownwhy();
        expectexchange({CLIENT_BIN});
        // The client's block may come before the server has to make room
        // for its connection, or after; the report of the last closes may
        // wait for its second.
        const std::size_t evicted = stillopen(held[MORE + 1]) ? MORE : MORE + 1;
        const long long end = nowms() + allowance(3000);
        while (evictions(errof(server)) != static_cast<long>(evicted) && nowms() < end)
            sleepms(10);
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (i >= 1 && i <= evicted) {
                EXPECT_FALSE(stillopen(held[i])) << "connection " << i << " is still open";
            } else {
                EXPECT_TRUE(stillopen(held[i])) << "connection " << i << " was closed";
            }
        }
        Ended s = stopserver(server);
        std::size_t reports = 0;
        EXPECT_EQ(evictions(s.err, &reports), static_cast<long>(evicted)) << s.err;
        EXPECT_LE(static_cast<long long>(reports), 1 + (nowms() - t0) / 1000) << s.err;
        EXPECT_EQ(s.out, START + READY + ARRIVED + SENT);
        EXPECT_EQ(s.signal, SIGTERM);
        for (int fd : held)
            close(fd);
    });
}

} // namespace

TEST(Exchange, ServerBeyondItsBoundClosesTheHoardersSilentLongest)
{
    REQUIRE_ROOT();
    beyondthebound(nullptr, BOUND);
}

// The same where the descriptors run out first (a limit of 10: the
// standard three, the listening socket and 6 connections).
TEST(Exchange, ServerOutOfDescriptorsClosesTheHoardersSilentLongest)
{
    REQUIRE_ROOT();
    SKIP_EMULATED(SERVER_BIN, "the emulator needs descriptors of its own under the limit");
    beyondthebound(
        [] () -> const char * {
            if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) < 0)
                return std::strerror(errno);
            rlimit lim{10, 10};
            return setrlimit(RLIMIT_NOFILE, &lim) < 0 ? std::strerror(errno) : nullptr;
        },
        6);
}

// A churn of connections closed, or reset, before they send anything costs
// the log a line a second at most for each, saying how many (the first of
// each kind at once, a single one as it reads alone), so a journal that
// limits its rate keeps every exchange's lines: every close and reset is
// counted, and each of the 20 exchanges among them is served and says so.
TEST(Exchange, ServerSumsClosesAndResetsBeforeSending)
{
    REQUIRE_ROOT();
    netns([] {
        Child server = startserver();
        Reaper server_guard{server};
        constexpr int EXCHANGES = 20, CHURN = 100; // closes and as many resets before each exchange
        const long long t0 = nowms();
        for (int e = 0; e < EXCHANGES; ++e) {
            for (int i = 0; i < CHURN; ++i) {
                const int fd = dial();
                ASSERT_GE(fd, 0);
                close(fd);
                const int rfd = dial();
                ASSERT_GE(rfd, 0);
                resetclose(rfd);
            }
            const std::string head = "exchange " + std::to_string(e);
            ASSERT_EQ(ask(head), padded(head)) << "exchange " << e;
        }
        const std::string one = CLOSEDEARLY, before = "SERVER: Clients closed ", after = " connections without sending.\n";
        const std::string rone = "SERVER: Error receiving packet from Client.\n: Connection reset by peer\n";
        const std::string rbefore = "SERVER: Clients reset ", rafter = " connections before sending.\n";
        std::size_t said = 0, rsaid = 0;
        const long long end = nowms() + allowance(3000);
        while ((summed(outof(server), one, before, after, &said) != EXCHANGES * CHURN ||
                summed(errof(server), rone, rbefore, rafter, &rsaid) != EXCHANGES * CHURN) &&
               nowms() < end)
            sleepms(10);
        Ended s = stopserver(server);
        const long long seconds = (nowms() - t0) / 1000;
        EXPECT_EQ(summed(s.out, one, before, after, &said), EXCHANGES * CHURN) << s.out;
        EXPECT_EQ(summed(s.err, rone, rbefore, rafter, &rsaid), EXCHANGES * CHURN) << s.err;
        EXPECT_LE(static_cast<long long>(said), 1 + seconds) << s.out;
        EXPECT_LE(static_cast<long long>(rsaid), 1 + seconds) << s.err;
        std::string exchanges;
        for (const std::string &line : lines(s.out))
            if (line + "\n" != CLOSEDEARLY && line.compare(0, before.size(), before) != 0)
                exchanges += line + "\n";
        EXPECT_EQ(exchanges, START + READY + times(EXCHANGES, ARRIVED + SENT));
        EXPECT_EQ(s.signal, SIGTERM);
    });
}

TEST(Exchange, ClientWithoutServer)
{
    REQUIRE_ROOT();
    netns([] {
        Child client = spawn({CLIENT_BIN});
        Reaper client_guard{client};
        Ended c = reap(client, WAITMS);
        EXPECT_EQ(c.out, CONNECTING);
        EXPECT_EQ(c.err, "CLIENT: Connect Failed.\n: Connection refused\n");
        EXPECT_EQ(c.status, 1);
    });
}

// A peer that takes the client's block and answers: only the whole block
// sent, come back in one piece or in several, confirms the exchange; an
// answer that is short, cut off, late or different fails, saying what
// was wrong. The peer sends its pieces, then closes (or resets, or holds
// the connection until the client has given up).
TEST(Exchange, ClientConfirmsOnlyItsOwnWholeBlock)
{
    REQUIRE_ROOT();
    enum End { CLOSE, RESET, HOLD };
    struct Case {
        const char *what;
        std::vector<std::string> pieces; // sent in turn, 20 ms apart
        End end;
        std::string err;                 // empty: a confirmed exchange
    };
    const std::string zeros = repeat(BLOCK, '\0');
    const std::string failed = "CLIENT: Confirmation packet receive failed.\n";
    std::string late = zeros;
    late[1000] = 'x';
    const std::vector<Case> cases = {
        {"whole block", {zeros}, CLOSE, ""},
        {"in three pieces", {zeros.substr(0, 1), zeros.substr(1, 600), zeros.substr(601)}, CLOSE, ""},
        {"peer closes", {}, CLOSE, failed + ": The server closed the connection without answering\n"},
        {"peer resets", {}, RESET, failed + ": Connection reset by peer\n"},
        {"two bytes", {zeros.substr(0, 2)}, CLOSE, failed + ": The answer was short: 2 of 1024 bytes\n"},
        {"one byte short", {zeros.substr(1)}, CLOSE, failed + ": The answer was short: 1023 of 1024 bytes\n"},
        {"reset after some", {zeros.substr(0, 10)}, RESET,
         failed + ": Connection reset by peer after 10 of 1024 bytes of the answer\n"},
        {"another block", {repeat(BLOCK, 'x')}, CLOSE, failed + ": The answer differs from the block sent at byte 0\n"},
        {"differs late", {late}, CLOSE, failed + ": The answer differs from the block sent at byte 1000\n"},
        {"cut off, then silent", {zeros.substr(0, 100)}, HOLD,
         failed + ": Connection timed out after 100 of 1024 bytes of the answer\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        netns([&] {
            int l = listener();
            const long long t0 = nowms();
            Child client = spawn({CLIENT_BIN});
            Reaper client_guard{client};
            int fd = acceptone(l);
            EXPECT_GE(fd, 0) << "the client did not connect";
            if (fd >= 0) {
                // Unread bytes would turn the close into a reset.
                EXPECT_EQ(readupto(fd, BLOCK), zeros);
                for (std::size_t i = 0; i < k.pieces.size(); ++i) {
                    if (i > 0)
                        sleepms(20);
                    sendall(fd, k.pieces[i]);
                }
                if (k.end == RESET)
                    resetclose(fd);
                else if (k.end == CLOSE)
                    close(fd);
            }
            Ended c = reap(client, 3 * WAITMS);
            const long long waited = nowms() - t0;
            if (fd >= 0 && k.end == HOLD)
                close(fd);
            close(l);
            EXPECT_EQ(c.out, k.err.empty() ? CONNECTING + CONNECTED + SENDDONE + RECEIVED
                                           : CONNECTING + CONNECTED + SENDDONE);
            EXPECT_EQ(c.err, k.err);
            EXPECT_EQ(c.status, k.err.empty() ? 0 : 1);
            if (k.end == HOLD) {
                EXPECT_GE(waited, 9900) << "the client gave up early";
                EXPECT_WITHIN(waited, latest(3000, 10000)) << "the client waited too long";
            }
        });
    }
}

// The client gives up after 10 s, on a connection request that nothing
// answers (it goes into a device that nobody reads) and on a server that
// takes the block and never answers (a listener that never accepts).
struct Stall {
    const char *name;
    bool swallowed; // the connection request is swallowed
    std::string out;
    std::string err;
};

void PrintTo(const Stall &k, std::ostream *os) { *os << k.name; }

class ExchangeClientStall : public ::testing::TestWithParam<Stall> {};

TEST_P(ExchangeClientStall, GivesUpAfterTenSeconds)
{
    REQUIRE_ROOT();
    const Stall &k = GetParam();
    netns([&] {
        std::string why;
        const int fd = k.swallowed ? opentun(&why) : listener();
        ASSERT_GE(fd, 0) << why;
        const long long t0 = nowms();
        Child client = spawn({CLIENT_BIN, k.swallowed ? dotted(NET_PEER) : "127.0.0.1"});
        Reaper client_guard{client};
        Ended c = reap(client, 3 * WAITMS);
        const long long waited = nowms() - t0;
        close(fd);
        EXPECT_EQ(c.out, k.out);
        EXPECT_EQ(c.err, k.err);
        EXPECT_EQ(c.status, 1);
        EXPECT_GE(waited, 9900) << "the client gave up early";
        EXPECT_WITHIN(waited, latest(3000, 10000)) << "the client waited too long";
    });
}

INSTANTIATE_TEST_SUITE_P(
    Exchange, ExchangeClientStall,
    ::testing::Values(Stall{"ConnectSwallowed", true, CONNECTING, "CLIENT: Connect Failed.\n: Connection timed out\n"},
                      Stall{"ServerNeverAnswers", false, CONNECTING + CONNECTED + SENDDONE,
                            "CLIENT: Confirmation packet receive failed.\n: Connection timed out\n"}),
    [](const ::testing::TestParamInfo<Stall> &i) { return std::string(i.param.name); });

// A prepare step that closes the given descriptors before the program starts.
std::function<const char *()> closing(std::vector<int> fds)
{
    return [fds] () -> const char * {
        for (int fd : fds)
            if (close(fd) < 0)
                return std::strerror(errno);
        return nullptr;
    };
}

std::string fdlink(pid_t pid, int fd)
{
    char path[64], target[256];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(pid), fd);
    const ssize_t n = readlink(path, target, sizeof target);
    return n < 0 ? std::strerror(errno) : std::string(target, static_cast<std::size_t>(n));
}

// Started with standard descriptors closed, each program finds them on
// /dev/null, so no socket takes one: the client completes its exchange
// (its lines on a closed output are lost, as they would be on /dev/null),
// and the server serves.
TEST(Exchange, ClientWithClosedStandardDescriptors)
{
    REQUIRE_ROOT();
    const std::vector<std::vector<int>> sets = {{0}, {1}, {2}, {0, 1, 2}};
    netns([&] {
        Child server = startserver();
        Reaper server_guard{server};
        std::string lines = START + READY;
        for (const auto &set : sets) {
            const bool noout = std::find(set.begin(), set.end(), 1) != set.end();
            SCOPED_TRACE("closed: " + std::to_string(set.front()) + (set.size() > 1 ? " to 2" : ""));
            Child client = spawnwith({CLIENT_BIN}, closing(set));
            Reaper client_guard{client};
            Ended c = reap(client, WAITMS);
            EXPECT_EQ(c.signal, 0) << "the client was killed by signal " << c.signal;
            EXPECT_EQ(c.status, 0);
            EXPECT_EQ(c.out, noout ? "" : CONNECTING + CONNECTED + SENDDONE + RECEIVED);
            EXPECT_EQ(c.err, "");
            lines += ARRIVED + SENT;
            waitout(server, lines, WAITMS);
        }
        Ended s = stopserver(server);
        EXPECT_EQ(s.out, lines);
    });
}

TEST(Exchange, ServerWithClosedStandardDescriptors)
{
    REQUIRE_ROOT();
    const std::vector<std::vector<int>> sets = {{1}, {0, 1, 2}};
    for (const auto &set : sets) {
        SCOPED_TRACE("closed: " + std::to_string(set.front()) + (set.size() > 1 ? " to 2" : ""));
        netns([&] {
            Child server = spawnwith({SERVER_BIN}, closing(set));
            Reaper server_guard{server};
            // No ready line to wait for: wait until the server takes a connection.
            const int fd = dialwhenlistening();
            ASSERT_GE(fd, 0) << "the server does not listen: " << errof(server);
            sendall(fd, "S");
            EXPECT_EQ(readtoeof(fd), padded("S"));
            close(fd);
            for (int std : set)
                EXPECT_EQ(fdlink(server.pid, std), "/dev/null") << "descriptor " << std;
            expectserved(server, "");
        });
    }
}

// The progress lines are written as they are printed: a client killed while
// it waits for an answer leaves them in its log.
TEST(Exchange, ClientKilledWhileWaitingLeavesItsProgress)
{
    REQUIRE_ROOT();
    netns([] {
        int l = listener();
        Child client = spawn({CLIENT_BIN});
        Reaper client_guard{client};
        int fd = acceptone(l);
        EXPECT_GE(fd, 0) << "the client did not connect";
        if (fd >= 0) {
            EXPECT_EQ(readupto(fd, BLOCK), repeat(BLOCK, '\0'));
        }
        // The block has arrived, so the client has printed its send line.
        EXPECT_TRUE(waitout(client, SENDDONE, 2000)) << "stdout so far: " << outof(client);
        kill(client.pid, SIGKILL);
        Ended c = reap(client, WAITMS);
        if (fd >= 0)
            close(fd);
        close(l);
        EXPECT_EQ(c.signal, SIGKILL);
        EXPECT_EQ(c.out, CONNECTING + CONNECTED + SENDDONE);
    });
}

// Descriptors exhausted (a limit of 4: the standard three and the listening
// socket): accepting fails for every client alike, so the server reports it
// and ends instead of retrying for ever.
TEST(Exchange, ServerEndsWhenAcceptCannotSucceed)
{
    REQUIRE_ROOT();
    SKIP_EMULATED(SERVER_BIN, "the emulator needs descriptors of its own under the limit");
    netns([] {
        std::atomic<bool> done{false};
        // A client that keeps trying until the server takes its connection
        // attempt (it cannot: the accept fails) or ends.
        std::thread knock([&done] {
            const long long end = nowms() + allowance(WAITMS);
            int fd = -1;
            while (fd < 0 && !done && nowms() < end) {
                fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(PORT);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
                    close(fd);
                    fd = -1;
                    sleepms(10);
                }
            }
            while (!done && nowms() < end)
                sleepms(10);
            if (fd >= 0)
                close(fd);
        });
        Captured s = capturerun({SERVER_BIN}, [] () -> const char * {
            // Only 0, 1 and 2 stay open in the program.
            if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) < 0)
                return std::strerror(errno);
            // A sanitized build's leak check at exit needs descriptors too.
            static std::string asan;
            const char *had = std::getenv("ASAN_OPTIONS");
            asan = std::string(had ? had : "") + (had && *had ? ":" : "") + "detect_leaks=0";
            setenv("ASAN_OPTIONS", asan.c_str(), 1);
            rlimit lim{4, 4};
            return setrlimit(RLIMIT_NOFILE, &lim) < 0 ? std::strerror(errno) : nullptr;
        }, 5);
        done = true;
        knock.join();
        EXPECT_EQ(s.signal, 0) << "still retrying when its time ran out";
        EXPECT_EQ(s.status, 1);
        EXPECT_EQ(s.out, START + READY);
        EXPECT_EQ(s.err, "SERVER: Accepting a client failed.\n: Too many open files\n");
    });
}

TEST(Exchange, ClientWithUnwritableOutputFails)
{
    REQUIRE_ROOT();
    netns([] {
        Child server = startserver();
        Reaper server_guard{server};
        Captured c = capturerun({CLIENT_BIN}, tofull);
        EXPECT_EQ(c.err, "CLIENT: Writing to standard output failed.\n: No space left on device\n");
        EXPECT_EQ(c.status, 1);
        // The server prints its sent line after the send the client has
        // already taken: wait for it before ending the server.
        waitout(server, START + READY + ARRIVED + SENT, WAITMS);
        Ended s = stopserver(server);
        EXPECT_EQ(s.out, START + READY + ARRIVED + SENT) << "the exchange itself went through";
    });
}

namespace {

// A prepare step that puts the given descriptors on a pipe nobody reads
// any more, with SIGPIPE as a new program normally finds it.
std::function<const char *()> deadpipe(std::vector<int> fds)
{
    return [fds] () -> const char * {
        int p[2];
        if (pipe(p) < 0)
            return std::strerror(errno);
        for (int fd : fds)
            if (dup2(p[1], fd) < 0)
                return std::strerror(errno);
        close(p[0]);
        close(p[1]);
        signal(SIGPIPE, SIG_DFL);
        return nullptr;
    };
}

} // namespace

// Output that nobody reads any more (the reader of its pipe has gone)
// costs the server its lines, not its life: it goes on serving, failed
// exchanges included.
TEST(Exchange, ServerGoesOnWhenItsOutputPipeCloses)
{
    REQUIRE_ROOT();
    const std::vector<std::vector<int>> sets = {{1}, {1, 2}};
    for (const auto &set : sets) {
        SCOPED_TRACE(set.size() == 1 ? "standard output" : "standard output and error");
        netns([&] {
            Child server = spawnwith({SERVER_BIN}, deadpipe(set));
            Reaper server_guard{server};
            // No ready line to wait for: wait until the server takes a connection.
            const int fd = dialwhenlistening();
            ASSERT_GE(fd, 0) << "the server does not listen: " << errof(server);
            resetclose(fd);
            for (const char *block : {"P", "Q"})
                EXPECT_EQ(ask(block), padded(block));
            Ended s = stopserver(server);
            EXPECT_EQ(s.signal, SIGTERM) << "the server ended by itself, status " << s.status;
            EXPECT_EQ(s.err, set.size() == 1 ? "SERVER: Error receiving packet from Client.\n: Connection reset by peer\n" : "");
        });
    }
}

// A client whose output pipe has closed makes its exchange all the same,
// then says that its lines were lost: status 1.
TEST(Exchange, ClientWithAClosedOutputPipeFails)
{
    REQUIRE_ROOT();
    netns([] {
        Child server = startserver();
        Reaper server_guard{server};
        Captured c = capturerun({CLIENT_BIN}, deadpipe({1}));
        EXPECT_EQ(c.signal, 0) << "the client was killed";
        EXPECT_EQ(c.err, "CLIENT: Writing to standard output failed.\n: Broken pipe\n");
        EXPECT_EQ(c.status, 1);
        waitout(server, START + READY + ARRIVED + SENT, WAITMS);
        expectserved(server, START + READY + ARRIVED + SENT);
    });
}

TEST(Exchange, SecondServerCannotTakeThePort)
{
    REQUIRE_ROOT();
    netns([] {
        Child first = startserver();
        Reaper first_guard{first};
        Child second = spawn({SERVER_BIN});
        Reaper second_guard{second};
        Ended s2 = reap(second, WAITMS);
        EXPECT_EQ(s2.status, 1);
        EXPECT_EQ(s2.out, START) << "a server that could not bind claimed to be ready";
        EXPECT_EQ(s2.err, "SERVER: Binding to port 8000 failed.\n: Address already in use\n");

        // The first one still serves.
        EXPECT_EQ(ask("C"), padded("C"));
        Ended s1 = stopserver(first);
        EXPECT_EQ(s1.out, START + READY + ARRIVED + SENT);
        EXPECT_EQ(s1.signal, SIGTERM);
    });
}

TEST(Exchange, ServerRestartsWhileItsConnectionIsInTimeWait)
{
    REQUIRE_ROOT();
    netns([] {
        Child first = startserver();
        Reaper first_guard{first};
        // The server closes first (the test reads to its close before
        // closing), so its end of the connection goes to TIME_WAIT.
        EXPECT_EQ(ask("D"), padded("D"));
        Ended s1 = stopserver(first);
        EXPECT_EQ(s1.signal, SIGTERM);
        long long end = nowms() + allowance(WAITMS);
        while (!timewait8000() && nowms() < end)
            sleepms(5);
        ASSERT_TRUE(timewait8000()) << "no connection on port 8000 in TIME_WAIT";

        Child again = startserver();
        Reaper again_guard{again};
        EXPECT_EQ(ask("E"), padded("E")) << "a new server starts with a zero buffer";
        Ended s2 = stopserver(again);
        EXPECT_EQ(s2.out, START + READY + ARRIVED + SENT);
        EXPECT_EQ(s2.err, "");
    });
}

// An address operand names the server for that run: the client connects
// there (a listener on that address alone takes it), not to its
// build-time address.
TEST(Exchange, ClientAddressOperand)
{
    REQUIRE_ROOT();
    netns([] {
        const char *other = std::string(SERVER_ADDRESS) == "127.0.0.9" ? "127.0.0.10" : "127.0.0.9";
        int l = listener(other);
        Child client = spawn({CLIENT_BIN, other});
        Reaper client_guard{client};
        int fd = acceptone(l);
        EXPECT_GE(fd, 0) << "the client did not connect to " << other;
        if (fd >= 0) {
            EXPECT_EQ(readupto(fd, BLOCK), repeat(BLOCK, '\0'));
            sendall(fd, repeat(BLOCK, '\0'));
            close(fd);
        }
        Ended c = reap(client, WAITMS);
        close(l);
        EXPECT_EQ(c.out, CONNECTING + CONNECTED + SENDDONE + RECEIVED);
        EXPECT_EQ(c.err, "");
        EXPECT_EQ(c.status, 0);
    });
}

// A malformed operand, or more than one, is refused before any connection
// is tried: nothing on standard output, and the listener that would take a
// connection to any address of the namespace sees none.
TEST(Exchange, ClientRefusesBadOperands)
{
    REQUIRE_ROOT();
    const std::string bad = "CLIENT: Invalid server address:";
    const std::string toolong = "fe80:ffff:ffff:ffff:ffff:ffff:255.255.255.2555"; // 46 characters
    const std::string huge = "fe80::" + repeat(4000, '0') + "1";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"127.0.0"}, bad + " 127.0.0\n"},
        {{"127.0.0.256"}, bad + " 127.0.0.256\n"},
        {{"127.0.0.01"}, bad + " 127.0.0.01\n"},
        {{"127.1"}, bad + " 127.1\n"},
        {{"127.0.0.1 "}, bad + " 127.0.0.1 \n"},
        {{"localhost"}, bad + " localhost\n"},
        {{""}, bad + " \n"},
        {{"127.0.0.1", "127.0.0.2"}, bad + " 127.0.0.1 127.0.0.2\n"},
        {{"::1", "127.0.0.1"}, bad + " ::1 127.0.0.1\n"},
        {{"fe80::1"}, bad + " fe80::1\n"}, // link-local needs a scope
        {{"fe80::1%"}, bad + " fe80::1%\n"},
        {{"fe80::1%0"}, bad + " fe80::1%0\n"},
        {{"fe80::1%01"}, bad + " fe80::1%01\n"},
        {{"fe80::1%4294967296"}, bad + " fe80::1%4294967296\n"},
        {{"fe80::1%nosuchdev0"}, bad + " fe80::1%nosuchdev0\n"},
        {{"fe80::1%4000000000"}, bad + " fe80::1%4000000000\n"}, // no device has that index
        {{"fe80::1%lo%lo"}, bad + " fe80::1%lo%lo\n"},
        {{"::1%lo"}, bad + " ::1%lo\n"}, // a scope only where it is link-local
        {{"2001:db8::1%1"}, bad + " 2001:db8::1%1\n"},
        {{"[::1]"}, bad + " [::1]\n"},
        {{"::1/128"}, bad + " ::1/128\n"},
        {{"::1 "}, bad + " ::1 \n"},
        {{"1::2::3"}, bad + " 1::2::3\n"},
        {{"2001:db8::g"}, bad + " 2001:db8::g\n"},
        {{"1:2:3:4:5:6:7:8:9"}, bad + " 1:2:3:4:5:6:7:8:9\n"},
        {{"::ffff:127.0.0.01"}, bad + " ::ffff:127.0.0.01\n"},
        {{"fe80::1%1a"}, bad + " fe80::1%1a\n"}, // a device name, and this namespace has no such device
        // Longer before the scope than any IPv6 address can be written.
        {{toolong + "%lo"}, bad + " " + toolong + "%lo\n"},
        {{toolong}, bad + " " + toolong + "\n"},
        {{huge + "%lo"}, bad + " " + huge + "%lo\n"},
    };
    netns([&] {
        int l = listener();
        for (const auto &[args, err] : cases) {
            std::vector<std::string> argv{CLIENT_BIN};
            argv.insert(argv.end(), args.begin(), args.end());
            Child client = spawn(argv);
            Reaper client_guard{client};
            Ended c = reap(client, WAITMS);
            EXPECT_EQ(c.out, "") << err;
            EXPECT_EQ(c.err, err);
            EXPECT_EQ(c.status, 1) << err;
        }
        pollfd p{l, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "a client connected";
        close(l);
    });
}

#ifdef NETKIT_BUILT_CLIENT_NODEVICE
// A client built for a server on a device the machine it runs on lacks
// (SERVER_ADDRESS fe80::1%nosuchdev0) names its build-time address as
// refused, before any connect.
TEST(Exchange, ClientBuiltForAMissingDevice)
{
    REQUIRE_ROOT();
    netns([] {
        int l = listener();
        Child client = spawn({NETKIT_BUILT_CLIENT_NODEVICE});
        Reaper client_guard{client};
        Ended c = reap(client, WAITMS);
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(c.err, "CLIENT: Invalid server address: fe80::1%nosuchdev0\n");
        EXPECT_EQ(c.status, 1);
        pollfd p{l, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "the client connected";
        close(l);
    });
}
#endif

// The client against the dual-stack server, in every form of address that
// reaches it in one namespace: IPv4, IPv6 loopback and global (in either
// case), IPv4 mapped into IPv6, link-local with a scope. One listening socket serves them all, in
// the IPv6 table.
TEST(Exchange, DualStackServerTakesBothFamilies)
{
    REQUIRE_ROOT();
    netns([] {
        std::string why;
        ASSERT_TRUE(addaddr6("lo", "2001:db8::1", 128, &why)) << why;
        ASSERT_TRUE(addaddr6("lo", "fe80:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128, &why)) << why;
        Child server = startserver();
        Reaper server_guard{server};
        EXPECT_TRUE(listens("/proc/thread-self/net/tcp6", PORT)) << "no IPv6 socket listens";
        EXPECT_FALSE(listens("/proc/thread-self/net/tcp", PORT)) << "an IPv4 socket listens beside it";
        std::string lines = START + READY;
        // The last one as long before its scope as an IPv6 address can be written.
        for (const char *addr : {"127.0.0.1", "::1", "2001:db8::1", "2001:DB8:0:0:0:0:0:1", "::ffff:127.0.0.1",
                                 "fe80:ffff:ffff:ffff:ffff:ffff:255.255.255.255%lo"}) {
            SCOPED_TRACE(addr);
            expectexchange({CLIENT_BIN, addr});
            lines += ARRIVED + SENT;
            waitout(server, lines, WAITMS);
        }
        expectserved(server, lines);
    });
}

// A board and a host joined by a link that carries IPv6 alone, each with
// nothing but its link-local address on it: the board's client reaches the
// host's server by the address with the device's name or index as scope.
TEST(Exchange, OverALinkLocalAddressWithAScope)
{
    REQUIRE_ROOT();
    std::string why;
    ASSERT_TRUE(innetns(
        [&] {
            std::string failure;
            // A device name may begin with digits: "1a" is the device of
            // that name, not an index.
            const int board = tun6("1a", "fe80::1", &failure);
            ASSERT_GE(board, 0) << failure;
            const std::string index = std::to_string(if_nametoindex("1a"));
            const int boardns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(boardns, 0) << std::strerror(errno);
            std::string inner;
            EXPECT_TRUE(innetns(
                [&] {
                    const int host = tun6("link0", "fe80::2", &failure);
                    ASSERT_GE(host, 0) << failure;
                    Relay cable(board, host);
                    Child server = startserver();
                    Reaper server_guard{server};
                    std::string lines = START + READY;
                    for (const std::string &addr : {std::string("fe80::2%1a"), "fe80::2%" + index}) {
                        SCOPED_TRACE(addr);
                        expectexchange({CLIENT_BIN, addr}, enterns(boardns));
                        lines += ARRIVED + SENT;
                        waitout(server, lines, WAITMS);
                    }
                    expectserved(server, lines);
                    close(host);
                },
                &inner))
                << inner;
            close(boardns);
            close(board);
        },
        &why))
        << why;
}

// A port held by another program on one family alone (the IPv6 holders
// take no IPv4) still keeps the dual-stack server from binding, reported
// before any ready line.
TEST(Exchange, ServerCannotTakeAPortHeldOnEitherFamily)
{
    REQUIRE_ROOT();
    for (const char *addr : {"::", "::1", "0.0.0.0", "127.0.0.1"}) {
        SCOPED_TRACE(std::string("held on ") + addr);
        netns([&] {
            const int held = listener(addr, true);
            Child server = spawn({SERVER_BIN});
            Reaper server_guard{server};
            Ended s = reap(server, WAITMS);
            close(held);
            EXPECT_EQ(s.status, 1);
            EXPECT_EQ(s.out, START) << "a server that could not bind claimed to be ready";
            EXPECT_EQ(s.err, "SERVER: Binding to port 8000 failed.\n: Address already in use\n");
        });
    }
}

// Where the system makes no IPv6 socket (here a seccomp filter refuses
// it, as a kernel without IPv6 does, however the C library asks for it),
// the server listens on IPv4 alone, with the same lines.
TEST(Exchange, ServerWithoutIPv6ListensOnIPv4)
{
    REQUIRE_ROOT();
    std::string why;
    if (!NoIPv6::works(&why))
        GTEST_SKIP() << why;
    netns([] {
        NoIPv6 refuse;
        Child server = spawnwith({SERVER_BIN}, refuse.prepare());
        Reaper server_guard{server};
        std::string unwatched;
        ASSERT_TRUE(refuse.watch(&unwatched)) << unwatched;
        ASSERT_TRUE(waitout(server, READY, WAITMS)) << "server not ready: " << errof(server);
        EXPECT_TRUE(listens("/proc/thread-self/net/tcp", PORT)) << "no IPv4 socket listens";
        EXPECT_FALSE(listens("/proc/thread-self/net/tcp6", PORT)) << "an IPv6 socket listens";
        EXPECT_EQ(ask("F"), padded("F"));
        Child client = spawn({CLIENT_BIN, "::1"});
        Reaper client_guard{client};
        Ended c = reap(client, WAITMS);
        EXPECT_EQ(c.err, "CLIENT: Connect Failed.\n: Connection refused\n");
        EXPECT_EQ(c.status, 1);
        expectserved(server, START + READY + ARRIVED + SENT);
    });
}

// The measure of a server that idle connections cannot hold: a client
// behind 1, 12 and 200 idle connections, held by one program that opens
// each anew as soon as the server closes it, completes its exchange within
// 1 s, every time, run after run for a minute, while the held connections
// time out and come back every 10 s. The three run at once, each in a
// namespace of its own. Under an emulator the span is 25 s (still two
// rounds of time-outs), and so it is on a machine twice as slow as a
// native one or more; the bound grows with the slowdown.
TEST(ExchangeHeld, ClientBehindIdleConnectionsCompletesWithinASecond)
{
    REQUIRE_ROOT();
    const bool emulated = foreign(SERVER_BIN) || foreign(CLIENT_BIN) || slowdown() >= 2;
    const long long span = emulated ? 25000 : 60000;
    const long long bound = latest(1000).limit;
    struct Measure {
        int held;
        int runs = 0;
        int slow = 0;
        int failed = 0;
        long long worst = 0;
        long reopened = 0;
        std::size_t timedout = 0;
        std::string failure; // the first failed run's output
    };
    std::vector<Measure> measures(3);
    measures[0].held = 1;
    measures[1].held = 12;
    measures[2].held = 200;
    std::vector<std::thread> runs;
    for (Measure &m : measures)
        runs.emplace_back([&m, span, bound] {
            netns([&] {
                Child server = startserver();
                Reaper server_guard{server};
                auto idle = std::make_unique<Idle>(m.held);
                // A run every 50 ms or so (more on a slow machine), which
                // leaves the machine to the other tests too.
                for (const long long end = nowms() + span; nowms() < end; sleepms(static_cast<int>(allowance(50)))) {
                    const long long t0 = nowms();
                    Child client = spawn({CLIENT_BIN});
                    Reaper client_guard{client};
                    Ended c = reap(client, WAITMS);
                    const long long took = nowms() - t0;
                    ++m.runs;
                    m.worst = std::max(m.worst, took);
                    m.slow += took > bound;
                    if (c.status != 0 || c.out != CONNECTING + CONNECTED + SENDDONE + RECEIVED) {
                        if (m.failed++ == 0)
                            m.failure = c.out + c.err;
                    }
                }
                m.reopened = idle->reopened();
                idle.reset();
                Ended s = stopserver(server);
                m.timedout = occurrences(s.err, TIMEDOUT);
                EXPECT_EQ(s.signal, SIGTERM) << "the server ended by itself, status " << s.status;
            });
        });
    for (std::thread &t : runs)
        t.join();
    for (const Measure &m : measures) {
        SCOPED_TRACE(std::to_string(m.held) + " idle connections");
        std::printf("behind %d idle connections: %d runs in %lld s, the slowest %lld ms, %d over %lld ms, "
                    "%d failed; %ld held connections closed by the server, %zu timed out\n",
                    m.held, m.runs, span / 1000, m.worst, m.slow, bound, m.failed, m.reopened, m.timedout);
        EXPECT_GT(m.runs, 0);
        EXPECT_WITHIN(m.worst, latest(1000)) << m.slow << " of " << m.runs << " runs over the bound";
        EXPECT_EQ(m.failed, 0) << "the first failed run: " << m.failure;
        // Every round of time-outs within the span came, for every held connection.
        EXPECT_GE(m.timedout, static_cast<std::size_t>(m.held) * static_cast<std::size_t>(span / 10000 - 1));
    }
}

namespace {

const std::string STALLED = "SERVER: Output stalled: dropped ";

// Where a reader that has stopped reading holds the server's standard
// output and error: a pipe nobody reads (a paused pager), a stream socket
// (a journal that has stopped taking lines), a terminal whose output is
// stopped (Ctrl-S). The server gets one end; the test reads the other only
// once it lets the output flow.
enum Reader { PIPE, SOCKET, TERMINAL };

struct Stalled {
    Reader reader;
    int server = -1; // the server's end
    int test = -1;   // the reader's end
    std::string why; // why it could not be made
    std::string pts; // the terminals' file system of the test's own, if it made one

    explicit Stalled(Reader r) : reader(r)
    {
        int two[2];
        if (r == PIPE) {
            // The smallest pipe (one page), so a few lines fill it.
            if (pipe2(two, O_CLOEXEC) < 0 || fcntl(two[1], F_SETPIPE_SZ, 4096) < 0) {
                why = std::string("pipe: ") + std::strerror(errno);
                return;
            }
            test = two[0];
            server = two[1];
        } else if (r == SOCKET) {
            int small = 4096;
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, two) < 0 ||
                setsockopt(two[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small) < 0) {
                why = std::string("socketpair: ") + std::strerror(errno);
                return;
            }
            test = two[0];
            server = two[1];
        } else {
            test = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (test < 0) {
                // A system without /dev/pts (the targets' test images): a
                // terminal of the test's own, in its own mount namespace.
                char dir[] = "/tmp/netkit-pts-XXXXXX";
                if (mkdtemp(dir) && mount("devpts", dir, "devpts", 0, "newinstance,ptmxmode=0600") == 0) {
                    pts = dir;
                    test = open((pts + "/ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                }
            }
            if (test >= 0 && unlockpt(test) == 0)
                server = ioctl(test, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
            termios t{};
            if (server < 0 || tcgetattr(server, &t) < 0) {
                why = std::string("terminal: ") + std::strerror(errno);
                return;
            }
            cfmakeraw(&t);
            if (tcsetattr(server, TCSANOW, &t) < 0 || tcflow(server, TCOOFF) < 0)
                why = std::string("stopping the terminal: ") + std::strerror(errno);
        }
    }
    ~Stalled()
    {
        if (server >= 0)
            close(server);
        if (test >= 0)
            close(test);
        if (!pts.empty()) {
            umount2(pts.c_str(), MNT_DETACH);
            rmdir(pts.c_str());
        }
    }
    // The server's standard output and error on its end.
    std::function<const char *()> prepare() const
    {
        const int fd = server;
        return [fd] () -> const char * {
            return dup2(fd, 1) < 0 || dup2(fd, 2) < 0 ? std::strerror(errno) : nullptr;
        };
    }
    // Lets the output flow again.
    void flow()
    {
        if (reader == TERMINAL) {
            EXPECT_EQ(tcflow(server, TCOON), 0) << std::strerror(errno);
        }
    }
    // Reads what has come until its text ends with tail, within the time
    // bound, into got.
    void readuntil(std::string &got, const std::string &tail)
    {
        char b[4096];
        for (const long long end = nowms() + allowance(WAITMS); nowms() < end;) {
            if (got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0)
                return;
            pollfd p{test, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            const ssize_t n = read(test, b, sizeof b);
            if (n <= 0)
                return;
            got.append(b, static_cast<std::size_t>(n));
        }
    }
};

void PrintTo(Reader r, std::ostream *os) { *os << (r == PIPE ? "Pipe" : r == SOCKET ? "Socket" : "Terminal"); }

class ExchangeStalledOutput : public ::testing::TestWithParam<Reader> {};

} // namespace

// A reader that has stopped reading holds no client up: hundreds of
// exchanges are answered at once while their lines have nowhere to go.
// What the output could not take is held; what had no room is dropped and
// said in one line once the output flows again, before the lines after it.
TEST_P(ExchangeStalledOutput, ServesOnAndSaysWhatWasDropped)
{
    REQUIRE_ROOT();
    netns([] {
        Stalled stall(GetParam());
        ASSERT_EQ(stall.why, "");
        Child server = spawnwith({SERVER_BIN}, stall.prepare());
        Reaper server_guard{server};
        const int first = dialwhenlistening();
        ASSERT_GE(first, 0) << "the server does not listen: " << errof(server);
        sendall(first, "0");
        EXPECT_EQ(readtoeof(first), padded("0"));
        close(first);
        // Each exchange prints two lines of some 40 bytes, so these are
        // several times what the stalled file and the server can hold.
        constexpr int N = 600;
        const long long t0 = nowms();
        long long slowest = 0;
        for (int i = 1; i < N; ++i) {
            const std::string b = std::to_string(i);
            const long long t = nowms();
            ASSERT_EQ(ask(b), padded(b)) << "exchange " << i;
            slowest = std::max(slowest, nowms() - t);
        }
        EXPECT_WITHIN(slowest, latest(1000)) << "an exchange waited for the output";
        EXPECT_WITHIN(nowms() - t0, latest(10000));

        stall.flow();
        std::string got;
        stall.readuntil(got, " lines.\n");
        // One more exchange once the output flows: its lines follow the note.
        EXPECT_EQ(ask("last"), padded("last"));
        stall.readuntil(got, ARRIVED + SENT);
        Ended s = stopserver(server);
        EXPECT_EQ(s.signal, SIGTERM);

        // START, READY, whole lines of the first exchanges, one note, and
        // the last exchange's lines.
        const std::vector<std::string> all = lines(got);
        ASSERT_GE(all.size(), 5u) << got;
        EXPECT_EQ(all[0] + "\n", START);
        EXPECT_EQ(all[1] + "\n", READY);
        long dropped = -1;
        // Before the note the lines of whole exchanges, and the first line
        // alone of the one whose second had no room.
        std::size_t notes = 0, exchangelines = 0, after = 0;
        for (std::size_t i = 2; i < all.size(); ++i) {
            const std::string line = all[i] + "\n";
            if (line.rfind(STALLED, 0) == 0) {
                ++notes;
                EXPECT_EQ(std::sscanf(line.c_str(), "SERVER: Output stalled: dropped %ld lines.", &dropped), 1) << line;
                after = 0;
                continue;
            }
            EXPECT_EQ(line, (notes > 0 ? after : exchangelines) % 2 == 0 ? ARRIVED : SENT) << "line " << i;
            ++exchangelines;
            ++after;
        }
        EXPECT_EQ(notes, 1u) << got;
        EXPECT_EQ(after, 2u) << "lines after the note but those of the last exchange";
        EXPECT_GT(dropped, 0);
        EXPECT_EQ(static_cast<long>(exchangelines) + dropped, 2 * (N + 1)) << "lines lost without a word";
    });
}

INSTANTIATE_TEST_SUITE_P(Exchange, ExchangeStalledOutput, ::testing::Values(PIPE, SOCKET, TERMINAL),
                         [](const ::testing::TestParamInfo<Reader> &i) {
                             return std::string(i.param == PIPE ? "PipeNobodyReads"
                                                : i.param == SOCKET ? "JournalStoppedReading"
                                                                    : "TerminalStopped");
                         });

namespace {

// One exchange as a slow board makes it: connects (from the default
// source), waits pausems, sends its own block of seed's bytes and reads the
// answer to the server's close. Empty when the answer was that block, else
// what went wrong.
std::string slowexchange(int pausems, unsigned seed)
{
    const int fd = tcpdial();
    if (fd < 0)
        return std::string("connect: ") + std::strerror(errno);
    sleepms(pausems);
    std::string b(BLOCK, '\0');
    for (std::size_t j = 0; j < BLOCK; ++j)
        b[j] = static_cast<char>('a' + (seed + j) % 26);
    std::string why;
    if (send(fd, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size()))
        why = std::string("send: ") + std::strerror(errno);
    else if (const std::string answer = readtoeof(fd); answer != b)
        why = answer.empty() ? "closed without an answer" : std::to_string(answer.size()) + " bytes, not its block";
    close(fd);
    return why;
}

// n local addresses of 127.0.x.y from 127.0.1.0 on (loopback answers for
// all of 127.0.0.0/8).
std::vector<std::string> hoarders(int n)
{
    std::vector<std::string> r;
    for (int i = 0; i < n; ++i)
        r.push_back("127.0." + std::to_string(1 + i / 256) + "." + std::to_string(i % 256));
    return r;
}

} // namespace

// A program that holds more connections than the server keeps open, and
// opens each anew as the server closes it, from one address or from 64,
// keeps no slow board out: a client that waits 100 ms between its connect
// and its block is served every time, while every accept of the hoarder's
// makes the server close one of the hoarder's own. The closes are reported
// summed, at most a line a second, and every exchange keeps its lines.
TEST(ExchangeHeld, SlowClientIsNeverClosedForAHoarder)
{
    REQUIRE_ROOT();
    struct Measure {
        explicit Measure(int n) : addresses(n) {}
        int addresses;
        int done = 0;
        std::vector<std::string> failures;
        long reopened = 0;
        long reported = -2;
        long timedout = 0;
        std::size_t reports = 0;
        long long span = 0;
        std::string out;
    };
    std::vector<Measure> measures{Measure(1), Measure(64)};
    std::vector<std::thread> runs;
    for (Measure &m : measures)
        runs.emplace_back([&m] {
            netns([&] {
                Child server = startserver();
                Reaper server_guard{server};
                const long long t0 = nowms();
                auto hoarder = std::make_unique<Idle>(BOUND + 44, hoarders(m.addresses));
                // Until the server is at its bound and closing the hoarder's.
                for (const long long end = nowms() + allowance(WAITMS); hoarder->reopened() < 100 && nowms() < end;)
                    sleepms(10);
                EXPECT_GE(hoarder->reopened(), 100) << "the hoarder got no pressure on the server";
                constexpr int RUNS = 20;
                for (int i = 0; i < RUNS; ++i) {
                    if (const std::string why = slowexchange(100, static_cast<unsigned>(i)); why.empty())
                        ++m.done;
                    else
                        m.failures.push_back(why);
                }
                // The hoarder holds what it has; the last closes are reported
                // within a second.
                hoarder->hush();
                sleepms(static_cast<int>(allowance(1500)));
                m.reopened = hoarder->reopened();
                Ended s = stopserver(server);
                hoarder.reset();
                m.span = nowms() - t0;
                // On a slow machine a held connection that the closes pass
                // over can reach its 10 s: those are reported on their own.
                std::string err = s.err;
                for (std::size_t at; (at = err.find(TIMEDOUT)) != std::string::npos;) {
                    err.erase(at, TIMEDOUT.size());
                    ++m.timedout;
                }
                m.reported = evictions(err, &m.reports);
                m.out = s.out;
                EXPECT_EQ(s.signal, SIGTERM) << "the server ended by itself, status " << s.status;
            });
        });
    for (std::thread &t : runs)
        t.join();
    for (const Measure &m : measures) {
        SCOPED_TRACE(std::to_string(BOUND + 44) + " held from " + std::to_string(m.addresses) + " addresses");
        EXPECT_EQ(m.done, 20) << "the first failure: " << (m.failures.empty() ? "" : m.failures[0]);
        EXPECT_EQ(m.reported + m.timedout, m.reopened) << "the server's reports do not sum to its closes";
        EXPECT_LE(static_cast<long long>(m.reports), 1 + m.span / 1000) << "more than a report line a second";
        EXPECT_EQ(m.out, START + READY + times(20, ARRIVED + SENT));
    }
}
