// server: the answering half of the TCP exchange pair.
//
// Listens on TCP port EXCHANGE_PORT on every local IPv6 and IPv4 address
// (one socket for both; IPv4 alone where the system has no IPv6), or on the
// listening socket a systemd socket unit passes it, and serves
// its connections side by side in one thread, each as its block arrives:
// one receive of at most EXCHANGE_BLOCK_SIZE bytes into the start of buf,
// then the whole of buf back, then close (a client that closes without
// sending gets nothing). A connection whose receive or send fails, or that
// sends nothing within RECEIVE_WAIT_MS, is reported and closed. At most
// MAX_CONNECTIONS are open at once (fewer when descriptors run out first):
// a new one beyond that makes room by closing the one silent longest. So
// no client, and no number of idle ones, can stop or hold the server. buf
// is never cleared, so an answer holds the bytes just received followed by
// whatever earlier exchanges left behind (zeros at first).
//
// The exchange protocol, shared with client (which keeps its own copy of
// these two constants):
//   1. the client connects to port EXCHANGE_PORT;
//   2. it sends one block of EXCHANGE_BLOCK_SIZE bytes;
//   3. the server answers with all EXCHANGE_BLOCK_SIZE bytes of buf;
//   4. the server closes; the client closes after its receive.
// No header, length or checksum: a block is opaque bytes, and each side
// reads with a single receive.

#include <cerrno>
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

constexpr int EXCHANGE_PORT = 8000;          // TCP port of the exchange
constexpr int EXCHANGE_BLOCK_SIZE = 1024;    // bytes of one block
constexpr int MAX_CONNECTIONS = 256;         // connections open at once
constexpr int BACKLOG = MAX_CONNECTIONS;     // connections the system holds until they are taken
constexpr int RECEIVE_WAIT_MS = 10000;       // how long a connection may stay silent

static_assert(sizeof(sockaddr_in) == 16, "an IPv4 socket address is 16 bytes");
static_assert(sizeof(sockaddr_in6) == 28, "an IPv6 socket address is 28 bytes");

// The exchange buffer: zero at start, never cleared, shared by every
// connection in turn.
static unsigned char buf[EXCHANGE_BLOCK_SIZE];

// The listening socket (watch[0]) and the open connections (watch[1] to
// watch[nopen]) in the order they were taken, so the first is the one
// silent longest; taken[i] is when watch[i + 1]'s connection was taken.
static pollfd watch[1 + MAX_CONNECTIONS];
static long long taken[MAX_CONNECTIONS];
static int nopen;

// Reports a failed system call (the label, then ": " and the system's text)
// and ends the server.
[[noreturn]] static void fail(const char *label)
{
    perror(label);
    exit(1);
}

// Reports a failed call on one connection (the label, then ": " and the
// system's text) and closes it; the server goes on.
static void drop(int c, const char *label)
{
    perror(label);
    close(c);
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
static bool transient(int err)
{
    switch (err) {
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

// Milliseconds on the monotonic clock.
static long long nowms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Serves connection c once its block has come: one receive into the start
// of buf, the whole of buf back, close, each step reported. False, with c
// left open, while nothing has arrived and c is not late; a late c (silent
// for RECEIVE_WAIT_MS) is reported as timed out and closed.
static bool serve(int c, bool late)
{
    const ssize_t n = recv(c, buf, sizeof buf, MSG_DONTWAIT);
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!late)
            return false;
        errno = ETIMEDOUT;
    }
    if (n == -1) {
        drop(c, "SERVER: Error receiving packet from Client.\n");
        return true;
    }
    // Nothing arrived: nothing to answer, and buf keeps what it held.
    if (n == 0) {
        printf("SERVER: Client closed the connection without sending.\n");
        close(c);
        return true;
    }
    printf("SERVER: A Client Packet has arrived.\n");

    // MSG_NOSIGNAL: a send on a connection the client has reset fails
    // with an error that is reported, instead of killing the server with
    // SIGPIPE. A new connection's send buffer takes a block at once, so
    // MSG_DONTWAIT never cuts the answer short; it only makes sure that
    // nothing can hold the server here.
    if (send(c, buf, sizeof buf, MSG_NOSIGNAL | MSG_DONTWAIT) == -1) {
        drop(c, "SERVER: Sending confirmation packet to Client failed.\n");
        return true;
    }
    printf("SERVER: Processed data packet sent to Client.\n");
    close(c);
    return true;
}

// Serves the open connections that poll found ready and those that have
// been silent too long, in the order they were taken, and keeps the others
// in that order.
static void serveready(long long now)
{
    int kept = 0;
    for (int i = 0; i < nopen; ++i) {
        const bool late = now - taken[i] >= RECEIVE_WAIT_MS;
        if ((watch[1 + i].revents != 0 || late) && serve(watch[1 + i].fd, late))
            continue;
        watch[1 + kept] = watch[1 + i];
        taken[kept] = taken[i];
        ++kept;
    }
    nopen = kept;
}

// Closes the connection silent longest, to make room for a new one.
static void evict()
{
    fputs("SERVER: Too many connections: closed the one silent longest.\n", stderr);
    close(watch[1].fd);
    --nopen;
    memmove(&watch[1], &watch[2], static_cast<size_t>(nopen) * sizeof *watch);
    memmove(&taken[0], &taken[1], static_cast<size_t>(nopen) * sizeof *taken);
}

// Takes the next connection waiting on the listening socket s: serves it at
// once when its block is already there, else watches it. Beyond
// MAX_CONNECTIONS, or when the descriptors run out while connections are
// open, the connection silent longest makes room.
static void take(int s, long long now)
{
    // Who the client is does not matter.
    int c = accept(s, nullptr, nullptr);
    if (c < 0 && (errno == EMFILE || errno == ENFILE) && nopen > 0) {
        evict();
        c = accept(s, nullptr, nullptr);
    }
    if (c < 0) {
        // EAGAIN: the connection poll saw went away before it was taken.
        if (errno == EAGAIN || errno == EWOULDBLOCK || transient(errno))
            return;
        fail("SERVER: Accepting a client failed.\n");
    }
    if (serve(c, false))
        return;
    if (nopen == MAX_CONNECTIONS)
        evict();
    watch[1 + nopen] = pollfd{c, POLLIN, 0};
    taken[nopen++] = now;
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
        fprintf(stderr, "SERVER: Expected one listening socket from systemd, got LISTEN_FDS=%.20s.\n", fds);
        exit(1);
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
        fail("SERVER: Listening failed.\n");
    // sin_port and sin6_port are at the same offset.
    static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
    return ntohs(a.sin6_port);
}

int main()
{
    stdopen();

    // Output that nobody reads any more (a closed pipe) fails and is
    // ignored; the server goes on serving.
    signal(SIGPIPE, SIG_IGN);

    // Progress lines reach a pipe or log file as they are printed: the
    // server normally ends by being killed, which would lose a full buffer.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    printf("SERVER: Starting Server program ... \n");

    // Started by a socket unit, the server serves the socket systemd
    // holds, so the port stays held while the server restarts; started by
    // hand, a socket of its own.
    int s = passed();
    if (s < 0)
        s = listenown();

    printf("SERVER: Ready to accept client requests on port %d\n", portof(s));

    // Each pass waits for a block, a new connection or the next silent
    // connection's time to run out, whichever comes first.
    watch[0] = pollfd{s, POLLIN, 0};
    for (;;) {
        // Until the connection silent longest is late; with none open, for ever.
        int wait = -1;
        if (nopen > 0) {
            const long long left = taken[0] + RECEIVE_WAIT_MS - nowms();
            wait = left < 0 ? 0 : static_cast<int>(left);
        }
        if (poll(watch, static_cast<nfds_t>(1 + nopen), wait) < 0) {
            if (errno == EINTR)
                continue;
            fail("SERVER: Waiting for clients failed.\n");
        }
        const long long now = nowms();
        serveready(now);
        if (watch[0].revents != 0)
            take(s, now);
    }
}
