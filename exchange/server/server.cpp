// server: the answering half of the TCP exchange pair.
//
// Listens on TCP port EXCHANGE_PORT on every local IPv6 and IPv4 address
// (one socket for both; IPv4 alone where the system has no IPv6) and serves
// one connection at a time: one receive of at most EXCHANGE_BLOCK_SIZE bytes
// into the start of buf, then the whole of buf back, then close (a client
// that closes without sending gets nothing). A connection whose receive or
// send fails, or that sends nothing within RECEIVE_WAIT_MS, is reported and
// closed, and the next client is served: one client cannot stop or hold the
// server. buf is never cleared, so an answer holds the bytes just received
// followed by whatever earlier exchanges left behind (zeros at first).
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
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

constexpr int EXCHANGE_PORT = 8000;          // TCP port of the exchange
constexpr int EXCHANGE_BLOCK_SIZE = 1024;    // bytes of one block
constexpr int BACKLOG = 10;                  // clients waiting while one is served
constexpr int RECEIVE_WAIT_MS = 10000;       // how long a connection may stay silent

static_assert(sizeof(sockaddr_in) == 16, "an IPv4 socket address is 16 bytes");
static_assert(sizeof(sockaddr_in6) == 28, "an IPv6 socket address is 28 bytes");

// The exchange buffer: zero at start, never cleared, shared by every
// connection in turn.
static unsigned char buf[EXCHANGE_BLOCK_SIZE];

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

int main()
{
    stdopen();

    // Progress lines reach a pipe or log file as they are printed: the
    // server normally ends by being killed, which would lose a full buffer.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    printf("SERVER: Starting Server program ... \n");

    // One socket for both families: IPv6 on the any-address, IPv4 clients
    // arriving as mapped addresses. Where the system has no IPv6 (a kernel
    // booted with ipv6.disable=1), an IPv4 socket alone.
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    const bool six = s >= 0;
    if (!six)
        s = socket(AF_INET, SOCK_STREAM, 0);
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

    printf("SERVER: Ready to accept client requests on port %d\n", EXCHANGE_PORT);

    for (;;) {
        // Who the client is does not matter.
        int c = accept(s, nullptr, nullptr);
        if (c < 0) {
            if (transient(errno))
                continue;
            fail("SERVER: Accepting a client failed.\n");
        }

        // A client that sends nothing in time loses its turn.
        pollfd p{c, POLLIN, 0};
        const int ready = poll(&p, 1, RECEIVE_WAIT_MS);
        if (ready == 0)
            errno = ETIMEDOUT;
        const ssize_t n = ready == 1 ? recv(c, buf, sizeof buf, 0) : -1;
        if (n == -1) {
            drop(c, "SERVER: Error receiving packet from Client.\n");
            continue;
        }
        // Nothing arrived: nothing to answer, and buf keeps what it held.
        if (n == 0) {
            printf("SERVER: Client closed the connection without sending.\n");
            close(c);
            continue;
        }
        printf("SERVER: A Client Packet has arrived.\n");

        // MSG_NOSIGNAL: a send on a connection the client has reset fails
        // with an error that is reported, instead of killing the server with
        // SIGPIPE.
        if (send(c, buf, sizeof buf, MSG_NOSIGNAL) == -1) {
            drop(c, "SERVER: Sending confirmation packet to Client failed.\n");
            continue;
        }
        printf("SERVER: Processed data packet sent to Client.\n");

        close(c);
    }
}
