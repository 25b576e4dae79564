// server: the answering half of the TCP exchange pair.
//
// Listens on TCP port EXCHANGE_PORT on every local IPv6 and IPv4 address
// (one socket for both; IPv4 alone where the system has no IPv6), or on the
// listening socket a systemd socket unit passes it, and serves
// its connections side by side in one thread, each as its block arrives:
// one receive of at most EXCHANGE_BLOCK_SIZE bytes, then exactly those
// bytes back, zero-filled to EXCHANGE_BLOCK_SIZE, then close (a client that
// closes without sending gets nothing). Nothing of one connection reaches
// another. A connection whose receive or send fails, or that sends nothing
// within RECEIVE_WAIT_MS, is reported and closed (closes without sending
// and resets before sending summed, see sums). At most MAX_CONNECTIONS
// are open at once (fewer when descriptors run out first): a new one
// beyond that makes room by closing the one silent longest of the peer
// address that holds the most, so a peer with few open is never closed
// for one that hoards many. Its lines go out through output.cpp, which
// never waits for their reader.
//
// The exchange protocol, shared with client (which keeps its own copy of
// these two constants):
//   1. the client connects to port EXCHANGE_PORT;
//   2. it sends one block of EXCHANGE_BLOCK_SIZE bytes;
//   3. the server answers with the bytes it received, zero-filled to
//      EXCHANGE_BLOCK_SIZE;
//   4. the server closes; the client closes once it has the whole answer.
// No header, length or checksum: a block is opaque bytes. The server reads
// with a single receive; the client reads until the answer is whole.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "output.h"

constexpr int EXCHANGE_PORT = 8000;          // TCP port of the exchange
constexpr int EXCHANGE_BLOCK_SIZE = 1024;    // bytes of one block
constexpr int MAX_CONNECTIONS = 256;         // connections open at once
constexpr int BACKLOG = MAX_CONNECTIONS;     // connections the system holds until they are taken
constexpr int RECEIVE_WAIT_MS = 10000;       // how long a connection may stay silent
constexpr int SUM_MS = 1000;                 // what a peer can cause at every connect is reported at most this often, summed

static_assert(sizeof(sockaddr_in) == 16, "an IPv4 socket address is 16 bytes");
static_assert(sizeof(sockaddr_in6) == 28, "an IPv6 socket address is 28 bytes");
static_assert(sizeof(in6_addr) == 16, "an IPv6 address is 16 bytes");

// The listening socket (watch[0]), standard output and error while they
// hold lines (watch[1], watch[2]; -1 otherwise), and the open connections
// (watch[FIRST] on) in the order they were taken, so the first is the one
// silent longest. For open connection i: taken[i], when it was taken;
// peer[i], its peer's address (IPv4 as mapped into IPv6); peers[i], how
// many open connections, i's own included, that address holds. One more
// than MAX_CONNECTIONS, for a new connection before one makes room.
constexpr int FIRST = 3;
static pollfd watch[FIRST + MAX_CONNECTIONS + 1];
static long long taken[MAX_CONNECTIONS + 1];
static in6_addr peer[MAX_CONNECTIONS + 1];
static int peers[MAX_CONNECTIONS + 1];
static int nopen;

// What a peer can make happen as often as it connects, reported summed
// (the first at once, then at most a line in SUM_MS, saying how many), so
// a churn of connections cannot bury the exchanges' own lines: how many
// since the last report, and when that report was made. Connections
// closed to make room; closed by their client without sending; reset by
// their client before sending.
struct Tally {
    long n;
    long long said;
};
static Tally evicted{0, -SUM_MS};
static Tally unsent{0, -SUM_MS};
static Tally reset{0, -SUM_MS};
static Tally *const tallies[] = {&evicted, &unsent, &reset};

constexpr char RECEIVE_FAILED[] = "SERVER: Error receiving packet from Client.\n";
constexpr char CLOSED_UNSENT[] = "SERVER: Client closed the connection without sending.\n";

// Reports a failed system call and ends the server.
[[noreturn]] static void fail(const char *label)
{
    report(label);
    quit();
}

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that
// no socket becomes one of them and output to a closed stream is discarded.
// open takes the lowest free descriptor, which is fd itself.
static void stdopen()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            fail("SERVER: Opening /dev/null failed.\n");
}

// Errors of accept that belong to one connection and not to the server:
// the connection was aborted before it was taken, the call was interrupted,
// or a network error was already pending on the new connection. Anything
// else (no descriptors, no memory) would only repeat.
static bool transient(int e)
{
    switch (e) {
    case ECONNABORTED:
    case EINTR:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Serves connection c once its block has come: one receive, those bytes
// back zero-filled to a whole block, close, each step reported. False,
// with c left open, while nothing has arrived and c is not late; a late c
// (silent for RECEIVE_WAIT_MS) is reported as timed out and closed.
static bool serve(int c, bool late)
{
    unsigned char block[EXCHANGE_BLOCK_SIZE] = {};
    const ssize_t n = recv(c, block, sizeof block, MSG_DONTWAIT);
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!late)
            return false;
        errno = ETIMEDOUT;
    }
    if (n == -1 && errno == ECONNRESET) {
        ++reset.n;
        close(c);
        return true;
    }
    if (n == -1) {
        report(RECEIVE_FAILED);
        close(c);
        return true;
    }
    // Nothing arrived: nothing to answer.
    if (n == 0) {
        ++unsent.n;
        close(c);
        return true;
    }
    say(out, "SERVER: A Client Packet has arrived.\n");

    // MSG_NOSIGNAL: a send on a connection the client has reset fails
    // with an error that is reported, instead of killing the server with
    // SIGPIPE. A new connection's send buffer takes a block at once, so
    // MSG_DONTWAIT never cuts the answer short; it only makes sure that
    // nothing can hold the server here.
    if (send(c, block, sizeof block, MSG_NOSIGNAL | MSG_DONTWAIT) == -1) {
        report("SERVER: Sending confirmation packet to Client failed.\n");
        close(c);
        return true;
    }
    say(out, "SERVER: Processed data packet sent to Client.\n");
    close(c);
    return true;
}

// Forgets open connection i (already closed): the others keep their order,
// and its peer address holds one fewer.
static void forget(int i)
{
    for (int j = 0; j < nopen; ++j)
        if (memcmp(&peer[j], &peer[i], sizeof peer[i]) == 0)
            --peers[j];
    --nopen;
    const size_t after = static_cast<size_t>(nopen - i);
    memmove(&watch[FIRST + i], &watch[FIRST + i + 1], after * sizeof *watch);
    memmove(&taken[i], &taken[i + 1], after * sizeof *taken);
    memmove(&peer[i], &peer[i + 1], after * sizeof *peer);
    memmove(&peers[i], &peers[i + 1], after * sizeof *peers);
}

// Serves the open connections that poll found ready and those that have
// been silent too long, in the order they were taken.
static void serveready(long long now)
{
    for (int i = 0; i < nopen;) {
        const bool late = now - taken[i] >= RECEIVE_WAIT_MS;
        if ((watch[FIRST + i].revents != 0 || late) && serve(watch[FIRST + i].fd, late))
            forget(i);
        else
            ++i;
    }
}

// Closes a connection to make room: of the peer address that holds the
// most open, the one silent longest. Counted for the next summed report.
static void evict()
{
    int victim = 0;
    for (int i = 1; i < nopen; ++i)
        if (peers[i] > peers[victim])
            victim = i;
    close(watch[FIRST + victim].fd);
    forget(victim);
    ++evicted.n;
}

// When t's next report is due: LLONG_MAX while it has nothing to report.
static long long due(const Tally &t)
{
    return t.n > 0 ? t.said + SUM_MS : LLONG_MAX;
}

// Reports what each tally counted since its last report, where that report
// is at least SUM_MS old. A single reset or close without sending reads
// as it would alone.
static void sums(long long now)
{
    if (due(evicted) <= now)
        say(err, "SERVER: Too many connections: closed %ld silent one%s.\n", evicted.n, evicted.n == 1 ? "" : "s");
    if (due(unsent) <= now && unsent.n == 1)
        say(out, "%s", CLOSED_UNSENT);
    else if (due(unsent) <= now)
        say(out, "SERVER: Clients closed %ld connections without sending.\n", unsent.n);
    if (due(reset) <= now && reset.n == 1) {
        errno = ECONNRESET;
        report(RECEIVE_FAILED);
    } else if (due(reset) <= now) {
        say(err, "SERVER: Clients reset %ld connections before sending.\n", reset.n);
    }
    for (Tally *t : tallies)
        if (due(*t) <= now)
            *t = Tally{0, now};
}

// The address of a peer, IPv4 as mapped into IPv6.
static in6_addr peeraddress(const sockaddr_storage &from)
{
    in6_addr a{};
    if (from.ss_family == AF_INET6) {
        a = reinterpret_cast<const sockaddr_in6 &>(from).sin6_addr;
    } else if (from.ss_family == AF_INET) {
        a.s6_addr[10] = a.s6_addr[11] = 0xff;
        memcpy(&a.s6_addr[12], &reinterpret_cast<const sockaddr_in &>(from).sin_addr, 4);
    }
    return a;
}

// Takes the next connection waiting on the listening socket s: serves it at
// once when its block is already there, else watches it. Beyond
// MAX_CONNECTIONS, or when the descriptors run out while connections are
// open, one connection makes room (see evict).
static void take(int s, long long now)
{
    sockaddr_storage from;
    socklen_t fromlen = sizeof from;
    int c = accept(s, reinterpret_cast<sockaddr *>(&from), &fromlen);
    if (c < 0 && (errno == EMFILE || errno == ENFILE) && nopen > 0) {
        evict();
        fromlen = sizeof from;
        c = accept(s, reinterpret_cast<sockaddr *>(&from), &fromlen);
    }
    if (c < 0) {
        // EAGAIN: the connection poll saw went away before it was taken.
        if (errno == EAGAIN || errno == EWOULDBLOCK || transient(errno))
            return;
        fail("SERVER: Accepting a client failed.\n");
    }
    if (serve(c, false))
        return;
    const in6_addr a = peeraddress(from);
    int same = 1;
    for (int j = 0; j < nopen; ++j)
        if (memcmp(&peer[j], &a, sizeof a) == 0) {
            ++peers[j];
            ++same;
        }
    watch[FIRST + nopen] = pollfd{c, POLLIN, 0};
    taken[nopen] = now;
    peer[nopen] = a;
    peers[nopen] = same;
    if (++nopen > MAX_CONNECTIONS)
        evict();
}

// The listening socket that systemd passed (a socket unit's: LISTEN_PID
// names this process, LISTEN_FDS counts the sockets from descriptor 3 on),
// or -1 when none was passed: started by hand, the server makes its own.
// The one socket passed must be a TCP socket that listens; it is made
// non-blocking, as the server's own is. The variables go, so nothing this
// process might start would take them for its own.
static int passed()
{
    const char *pid = getenv("LISTEN_PID");
    const char *fds = getenv("LISTEN_FDS");
    char *end = nullptr;
    if (!pid || !fds || *pid == '\0' || strtol(pid, &end, 10) != getpid() || *end != '\0')
        return -1;
    if (strcmp(fds, "1") != 0) {
        say(err, "SERVER: Expected one listening socket from systemd, got LISTEN_FDS=%.20s.\n", fds);
        quit();
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    constexpr int s = 3; // the first descriptor passed
    int domain = 0, type = 0, listening = 0;
    socklen_t dlen = sizeof domain, tlen = sizeof type, llen = sizeof listening;
    bool ok = getsockopt(s, SOL_SOCKET, SO_DOMAIN, &domain, &dlen) == 0 &&
              getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 &&
              getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &llen) == 0;
    if (ok && ((domain != AF_INET && domain != AF_INET6) || type != SOCK_STREAM || !listening)) {
        errno = EINVAL;
        ok = false;
    }
    const int flags = ok ? fcntl(s, F_GETFL) : -1;
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0 || fcntl(s, F_SETFD, FD_CLOEXEC) < 0)
        fail("SERVER: Taking the listening socket from systemd failed.\n");
    return s;
}

// The server's own listening socket, on port EXCHANGE_PORT of every local
// address.
static int listenown()
{
    // One socket for both families: IPv6 on the any-address, IPv4 clients
    // arriving as mapped addresses. Where the system has no IPv6 (a kernel
    // booted with ipv6.disable=1), an IPv4 socket alone.
    // Non-blocking, so that a connection poll saw that has gone away
    // before it is taken cannot hold the server in accept.
    int s = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const bool six = s >= 0;
    if (!six)
        s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (s < 0)
        fail("SERVER: Creating socket failed.\n");
    int off = 0;
    if (six && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0)
        fail("SERVER: Serving IPv4 on the IPv6 socket failed.\n");

    // A restart may bind while connections of the previous run are still in
    // TIME_WAIT; a second server still cannot bind while one listens.
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        fail("SERVER: Setting address reuse failed.\n");

    // Every local address, port EXCHANGE_PORT.
    sockaddr_in6 any6;
    memset(&any6, 0, sizeof any6);
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(EXCHANGE_PORT);
    sockaddr_in any4;
    memset(&any4, 0, sizeof any4);
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(EXCHANGE_PORT);
    const int bound = six ? bind(s, reinterpret_cast<sockaddr *>(&any6), sizeof any6)
                          : bind(s, reinterpret_cast<sockaddr *>(&any4), sizeof any4);
    if (bound < 0) {
        char label[64];
        snprintf(label, sizeof label, "SERVER: Binding to port %d failed.\n", EXCHANGE_PORT);
        fail(label);
    }
    if (listen(s, BACKLOG) < 0)
        fail("SERVER: Listening failed.\n");
    return s;
}

// The port the listening socket s is bound to.
static int portof(int s)
{
    sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    socklen_t len = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) < 0)
        fail("SERVER: Reading the listening port failed.\n");
    // sin_port and sin6_port are at the same offset.
    static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
    return ntohs(a.sin6_port);
}

int main(int argc, char **argv)
{
    stdopen();

    // -V alone: the version of the build; any other arguments are ignored.
    if (argc == 2 && strcmp(argv[1], "-V") == 0) {
        printf("server (netkit) %s\n", NETKIT_VERSION);
        return 0;
    }

    streamways();

    // Output that nobody reads any more (a closed pipe) fails and is
    // ignored; the server goes on serving.
    signal(SIGPIPE, SIG_IGN);

    say(out, "SERVER: Starting Server program ... \n");

    // Started by a socket unit, the server serves the socket systemd
    // holds, so the port stays held while the server restarts; started by
    // hand, a socket of its own.
    int s = passed();
    if (s < 0)
        s = listenown();

    say(out, "SERVER: Ready to accept client requests on port %d\n", portof(s));

    // Each pass waits for a block, a new connection, the next silent
    // connection's time to run out, a stalled output to take more, or the
    // time of the next summed report, whichever comes first.
    watch[0] = pollfd{s, POLLIN, 0};
    for (;;) {
        // Until the connection silent longest is late or a summed report
        // is due; with none open and nothing to report, for ever.
        const long long before = nowms();
        long long until = nopen > 0 ? taken[0] + RECEIVE_WAIT_MS : LLONG_MAX;
        for (const Tally *t : tallies)
            until = due(*t) < until ? due(*t) : until;
        const int wait = until == LLONG_MAX ? -1 : until <= before ? 0 : static_cast<int>(until - before);
        watch[1] = pollfd{waiting(out), POLLOUT, 0};
        watch[2] = pollfd{waiting(err), POLLOUT, 0};
        if (poll(watch, static_cast<nfds_t>(FIRST + nopen), wait) < 0) {
            if (errno == EINTR)
                continue;
            fail("SERVER: Waiting for clients failed.\n");
        }
        if (watch[1].revents != 0)
            flush(out);
        if (watch[2].revents != 0)
            flush(err);
        const long long now = nowms();
        serveready(now);
        if (watch[0].revents != 0)
            take(s, now);
        sums(now);
    }
}
