// The server under sustained and hostile use, on loopback in a namespace of
// its own: thousands of exchanges in a row, clients that vanish, short
// blocks with a half-close, a burst of concurrent connects. Every answer
// must be right, and the server must hold as many descriptors and as much
// memory at the end as after its first exchange.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netlab.h"
#include "tcp.h"

namespace {

constexpr std::size_t BLOCK = 1024;
constexpr int WAITMS = 10000;   // bound on one step that normally takes milliseconds
constexpr long RSS_SLACK_KB = 64; // page-granular noise in the resident size

const std::string READY = "SERVER: Ready to accept client requests on port 8000\n";
const std::string ARRIVED = "SERVER: A Client Packet has arrived.\n";
const std::string SENT = "SERVER: Processed data packet sent to Client.\n";
const std::string EMPTY = "SERVER: Client closed the connection without sending.\n";

// The server, started in the test's namespace and stopped by its pid.
struct Server {
    Child c;
    Server()
    {
        c = spawn({SERVER_BIN});
        EXPECT_TRUE(waitout(c, READY, WAITMS)) << "server not ready: " << errof(c);
    }
    ~Server()
    {
        if (c.pid > 0) {
            kill(c.pid, SIGKILL);
            reap(c, WAITMS);
        }
    }
    Ended stop()
    {
        kill(c.pid, SIGTERM);
        return reap(c, WAITMS);
    }
};

// What the server holds: open descriptors and resident anonymous memory
// (kB), where a leak shows. Not its resident file pages: the first call of
// a library function the server has not run before maps the code pages
// around it (64 kB at a time), which no leak is.
struct Usage {
    int fds = -1;
    long rsskb = -1;
};

Usage usage(pid_t pid)
{
    Usage u;
    const std::string dir = "/proc/" + std::to_string(pid);
    if (DIR *d = opendir((dir + "/fd").c_str())) {
        u.fds = 0;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++u.fds;
        closedir(d);
    }
    if (FILE *f = std::fopen((dir + "/status").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "RssAnon: %ld kB", &u.rsskb) == 1)
                break;
        std::fclose(f);
    }
    return u;
}

void expectsame(const Usage &first, const Usage &last)
{
    ASSERT_GT(first.fds, 0);
    ASSERT_GT(first.rsskb, 0);
    EXPECT_EQ(last.fds, first.fds) << "descriptors leaked";
    EXPECT_LE(last.rsskb, first.rsskb + RSS_SLACK_KB) << "resident memory grew from " << first.rsskb << " kB";
}

// Everything up to the server's close (more than four blocks is wrong
// anyway), within the time bound.
std::string readtoeof(int fd) { return readupto(fd, 4 * BLOCK + 1); }

// One exchange: sends bytes (then closes the sending side when halfclose),
// returns the whole answer; "!" when the connection could not be made.
std::string ask(const std::string &bytes, bool halfclose)
{
    int fd = tcpdial();
    if (fd < 0)
        return "!";
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        return "!";
    }
    if (halfclose)
        shutdown(fd, SHUT_WR);
    std::string answer = readtoeof(fd);
    close(fd);
    return answer;
}

// A block of n bytes that differs from exchange to exchange.
std::string block(std::size_t n, unsigned seed)
{
    std::string b(n, '\0');
    for (std::size_t j = 0; j < n; ++j)
        b[j] = static_cast<char>((seed * 131 + j * 7) % 251);
    return b;
}

// Empty when got is want, else where they part (a failure then names the
// spot instead of dumping a kilobyte of binary).
std::string differ(const std::string &got, const std::string &want)
{
    if (got == want)
        return "";
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    return std::to_string(got.size()) + " bytes where " + std::to_string(want.size()) +
           " were due, the first difference at byte " + std::to_string(at);
}

void netns(const std::function<void()> &fn)
{
    std::string why;
    ASSERT_TRUE(innetns(fn, &why)) << why;
}

} // namespace

// Ten thousand connections, one after another, each answered right, and
// the server's descriptors and memory as after the first: enough that the
// smallest allocation kept per connection (16 bytes on a 32-bit target,
// 160 kB in all) grows the resident size well past its page noise, and
// that a descriptor kept per connection runs into the usual limit of 1024.
// The count stays on a slow machine; the time it may take grows instead.
TEST(ExchangeAbuse, TenThousandExchangesInARow)
{
    REQUIRE_ROOT();
    netns([] {
        constexpr int N = 10000;
        Server server;
        ASSERT_EQ(differ(ask(block(BLOCK, 0), false), block(BLOCK, 0)), "");
        const Usage first = usage(server.c.pid);
        int wrong = 0;
        const long long end = nowms() + allowance(120000);
        int i = 1;
        for (; i < N && wrong < 5 && nowms() < end; ++i) {
            const std::string b = block(BLOCK, static_cast<unsigned>(i));
            if (const std::string d = differ(ask(b, false), b); !d.empty()) {
                ADD_FAILURE() << "exchange " << i << ": " << d;
                ++wrong;
            }
        }
        EXPECT_EQ(i, N) << "ran out of time: " << allowance(120000)
                        << " ms, 120000 ms on a native machine times the slowdown " << slowdownwhy();
        expectsame(first, usage(server.c.pid));
        Ended s = server.stop();
        EXPECT_EQ(occurrences(s.out, ARRIVED), static_cast<std::size_t>(i));
        EXPECT_EQ(occurrences(s.out, SENT), static_cast<std::size_t>(i));
        EXPECT_EQ(s.err, "");
        EXPECT_EQ(s.signal, SIGTERM) << "the server ended by itself, status " << s.status;
    });
}

// Short blocks, each followed by a close of the sending side, after whole
// blocks of other bytes: the answer to each is that block alone,
// zero-filled, with nothing of the ones before it.
TEST(ExchangeAbuse, ShortBlocksWithHalfClose)
{
    REQUIRE_ROOT();
    netns([] {
        Server server;
        const std::size_t sizes[] = {1, 7, 100, 512, 1000, 1023, BLOCK};
        std::size_t answered = 0;
        Usage first;
        const long long end = nowms() + allowance(60000);
        for (unsigned i = 0; i < 500 && nowms() < end; ++i) {
            const std::string b = block(sizes[i % std::size(sizes)], i);
            const std::string answer = b + std::string(BLOCK - b.size(), '\0');
            ASSERT_EQ(differ(ask(b, true), answer), "") << "exchange " << i << " of " << b.size() << " bytes";
            if (++answered == 1)
                first = usage(server.c.pid);
        }
        expectsame(first, usage(server.c.pid));
        Ended s = server.stop();
        EXPECT_EQ(occurrences(s.out, ARRIVED), answered);
        EXPECT_EQ(occurrences(s.out, SENT), answered);
        EXPECT_EQ(s.err, "");
        EXPECT_EQ(s.signal, SIGTERM) << "the server ended by itself, status " << s.status;
    });
}

// Clients that connect and go away without a word, some at once, some
// after closing their sending side and waiting for the server's close,
// between whole exchanges: those get nothing and change nothing, and the
// server goes on serving.
TEST(ExchangeAbuse, VanishingClients)
{
    REQUIRE_ROOT();
    netns([] {
        Server server;
        std::size_t answered = 0, vanished = 0;
        Usage first;
        const long long end = nowms() + allowance(60000);
        for (unsigned i = 0; i < 600 && nowms() < end; ++i) {
            if (i % 3 == 0) {
                const std::string b = block(BLOCK, i);
                ASSERT_EQ(differ(ask(b, false), b), "") << "exchange " << i;
                if (++answered == 1)
                    first = usage(server.c.pid);
                continue;
            }
            int fd = tcpdial();
            ASSERT_GE(fd, 0) << std::strerror(errno);
            if (i % 3 == 2) {
                shutdown(fd, SHUT_WR);
                EXPECT_EQ(readtoeof(fd).size(), 0u) << "a client that sent nothing got an answer";
            }
            close(fd);
            ++vanished;
        }
        // One more exchange, so the last vanished client has been dealt with.
        ASSERT_EQ(differ(ask(block(BLOCK, 1), false), block(BLOCK, 1)), "");
        ++answered;
        expectsame(first, usage(server.c.pid));
        // The closes are said summed, the last of them within a second.
        const std::string before = "SERVER: Clients closed ", after = " connections without sending.\n";
        std::size_t said = 0;
        for (const long long last = nowms() + allowance(3000);
             summed(outof(server.c), EMPTY, before, after, &said) != static_cast<long>(vanished) && nowms() < last;)
            sleepms(10);
        Ended s = server.stop();
        EXPECT_EQ(occurrences(s.out, ARRIVED), answered);
        EXPECT_EQ(occurrences(s.out, SENT), answered);
        EXPECT_EQ(summed(s.out, EMPTY, before, after, &said), static_cast<long>(vanished)) << s.out;
        EXPECT_EQ(s.err, "");
        EXPECT_EQ(s.signal, SIGTERM) << "the server ended by itself, status " << s.status;
    });
}

// Many clients connect at once and send their blocks as their connections
// stand, so the server takes them while it serves others. Each gets its
// own block back, whole.
TEST(ExchangeAbuse, BurstOfConcurrentConnects)
{
    REQUIRE_ROOT();
    netns([] {
        constexpr int N = 50;
        Server server;
        ASSERT_EQ(differ(ask(block(BLOCK, 0), false), block(BLOCK, 0)), "");
        const Usage first = usage(server.c.pid);

        struct Conn {
            int fd = -1;
            std::string want;
            std::string got;
            bool sent = false;
            bool done = false;
        };
        std::vector<Conn> conns(N);
        for (int i = 0; i < N; ++i) {
            conns[i].want = block(BLOCK, static_cast<unsigned>(i + 1));
            conns[i].fd = tcpdial(true);
            ASSERT_GE(conns[i].fd, 0) << std::strerror(errno);
        }
        int open = N;
        const long long end = nowms() + allowance(60000);
        while (open > 0 && nowms() < end) {
            std::vector<pollfd> pf;
            std::vector<int> which;
            for (int i = 0; i < N; ++i)
                if (!conns[i].done) {
                    pf.push_back({conns[i].fd, static_cast<short>(conns[i].sent ? POLLIN : POLLOUT), 0});
                    which.push_back(i);
                }
            if (poll(pf.data(), pf.size(), 100) < 0 && errno != EINTR)
                break;
            for (std::size_t k = 0; k < pf.size(); ++k) {
                Conn &c = conns[which[k]];
                if (pf[k].revents == 0)
                    continue;
                if (!c.sent) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    if (err == 0 && send(c.fd, c.want.data(), c.want.size(), MSG_NOSIGNAL) ==
                                        static_cast<ssize_t>(c.want.size())) {
                        c.sent = true;
                        continue;
                    }
                    ADD_FAILURE() << "client " << which[k] << ": " << std::strerror(err ? err : errno);
                } else {
                    char b[BLOCK];
                    ssize_t n = recv(c.fd, b, sizeof b, 0);
                    if (n < 0 && (errno == EAGAIN || errno == EINTR))
                        continue;
                    if (n > 0) {
                        c.got.append(b, static_cast<std::size_t>(n));
                        continue;
                    }
                    EXPECT_EQ(differ(c.got, c.want), "") << "client " << which[k];
                }
                close(c.fd);
                c.done = true;
                --open;
            }
        }
        EXPECT_EQ(open, 0) << "clients still waiting when the time ran out: " << allowance(60000)
                           << " ms, 60000 ms on a native machine times the slowdown " << slowdownwhy();
        for (Conn &c : conns)
            if (!c.done)
                close(c.fd);
        expectsame(first, usage(server.c.pid));
        Ended s = server.stop();
        EXPECT_EQ(occurrences(s.out, SENT), static_cast<std::size_t>(N + 1));
        EXPECT_EQ(s.err, "");
        EXPECT_EQ(s.signal, SIGTERM) << "the server ended by itself, status " << s.status;
    });
}
