// client: the asking half of the TCP exchange pair.
//
// Connects to the server at SERVER_ADDRESS (or at the address given as its
// one operand, in the same forms) on TCP port EXCHANGE_PORT, sends one block
// of EXCHANGE_BLOCK_SIZE zero bytes, reads until the whole answer of
// EXCHANGE_BLOCK_SIZE bytes has come, and exits 0 when the answer is the
// block it sent; a failed connect or send, or an answer that is short,
// late or not the block sent, is reported and ends it with status 1. It
// waits at most CONNECT_WAIT_MS for the connection and ANSWER_WAIT_MS for
// the whole answer; past either the step has failed with ETIMEDOUT.

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// The server's address, set at build time: dotted-decimal IPv4, or an IPv6
// literal (with %scope when it is link-local).
#ifndef SERVER_ADDRESS
#define SERVER_ADDRESS "127.0.0.1"
#endif

constexpr int EXCHANGE_PORT = 8000;       // TCP port of the exchange
constexpr int EXCHANGE_BLOCK_SIZE = 1024; // bytes of one block
constexpr int CONNECT_WAIT_MS = 10000;    // how long the connection may take
constexpr int ANSWER_WAIT_MS = 10000;     // how long the answer may take

static_assert(sizeof(sockaddr_in) == 16, "an IPv4 socket address is 16 bytes");
static_assert(sizeof(sockaddr_in6) == 28, "an IPv6 socket address is 28 bytes");

// Reports a failed system call (the label, then ": " and the system's text)
// and ends the client.
[[noreturn]] static void fail(const char *label)
{
    perror(label);
    exit(1);
}

// Reports a failed receive of the answer, with what was wrong on the line
// after it as the system's error report would show it, and ends the client.
[[noreturn]] [[gnu::format(printf, 1, 2)]] static void badanswer(const char *format, ...)
{
    fputs("CLIENT: Confirmation packet receive failed.\n: ", stderr);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputs("\n", stderr);
    exit(1);
}

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that
// no socket becomes one of them and output to a closed stream is discarded.
// open takes the lowest free descriptor, which is fd itself.
static void stdopen()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            fail("CLIENT: Opening /dev/null failed.\n");
}

// The server's socket address, of the family its text gave.
struct Server {
    int family;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// The index of the device a scope names: by its decimal index (digits
// alone, without leading zeros) or else by its name ("1a" is a name); 0
// when it names no device of this machine.
static unsigned scopeindex(const char *scope)
{
    const size_t len = strlen(scope);
    if (len > 0 && strspn(scope, "0123456789") == len) {
        if (*scope == '0' || len > 10)
            return 0;
        const unsigned long long index = strtoull(scope, nullptr, 10);
        if (index > 0xffffffffu)
            return 0;
        char name[IF_NAMESIZE];
        return if_indextoname(static_cast<unsigned>(index), name) ? static_cast<unsigned>(index) : 0;
    }
    return len < IF_NAMESIZE ? if_nametoindex(scope) : 0;
}

// Reads text as the server's address, port EXCHANGE_PORT: four decimal
// numbers 0 to 255, or an IPv6 literal, followed by % and a scope (device
// name or index) when it is link-local and only then. False for anything
// else.
static bool parseaddr(const char *text, Server &server)
{
    memset(&server, 0, sizeof server);
    if (inet_pton(AF_INET, text, &server.v4.sin_addr) == 1) {
        server.family = server.v4.sin_family = AF_INET;
        server.v4.sin_port = htons(EXCHANGE_PORT);
        return true;
    }
    const char *percent = strchr(text, '%');
    const size_t len = percent ? static_cast<size_t>(percent - text) : strlen(text);
    char literal[INET6_ADDRSTRLEN];
    if (len >= sizeof literal)
        return false;
    memcpy(literal, text, len);
    literal[len] = '\0';
    if (inet_pton(AF_INET6, literal, &server.v6.sin6_addr) != 1)
        return false;
    const bool linklocal = IN6_IS_ADDR_LINKLOCAL(&server.v6.sin6_addr);
    if (linklocal != (percent != nullptr))
        return false;
    if (percent && (server.v6.sin6_scope_id = scopeindex(percent + 1)) == 0)
        return false;
    server.family = server.v6.sin6_family = AF_INET6;
    server.v6.sin6_port = htons(EXCHANGE_PORT);
    return true;
}

// Waits at most ms for events on fd; false with errno set, ETIMEDOUT when
// the time ran out.
static bool await(int fd, short events, int ms)
{
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, ms);
    if (ready == 0)
        errno = ETIMEDOUT;
    return ready == 1;
}

// Connects the non-blocking socket s to the server within CONNECT_WAIT_MS
// and makes it blocking again; false with errno set.
static bool connectwithin(int s, const sockaddr *server, socklen_t len)
{
    if (connect(s, server, len) < 0) {
        if (errno != EINPROGRESS || !await(s, POLLOUT, CONNECT_WAIT_MS))
            return false;
        int err = 0;
        socklen_t errlen = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &errlen) < 0)
            return false;
        if (err != 0) {
            errno = err;
            return false;
        }
    }
    const int flags = fcntl(s, F_GETFL);
    return flags >= 0 && fcntl(s, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Milliseconds on the monotonic clock.
static long long nowms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Reads from s into answer until len bytes have come, the server closes
// (errno 0) or a receive fails, the time for the whole of it,
// ANSWER_WAIT_MS, included (ETIMEDOUT). How many bytes came.
static size_t receiveall(int s, unsigned char *answer, size_t len)
{
    size_t got = 0;
    for (const long long end = nowms() + ANSWER_WAIT_MS; got < len;) {
        const long long left = end - nowms();
        if (!await(s, POLLIN, left < 0 ? 0 : static_cast<int>(left))) {
            if (errno == EINTR)
                continue;
            return got;
        }
        const ssize_t n = recv(s, answer + got, len - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = 0;
            return got;
        }
        got += static_cast<size_t>(n);
    }
    return got;
}

int main(int argc, char **argv)
{
    stdopen();

    // -V alone: the version of the build.
    if (argc == 2 && strcmp(argv[1], "-V") == 0) {
        printf("client (netkit) %s\n", NETKIT_VERSION);
        return 0;
    }

    // Output that nobody reads any more (a closed pipe) fails instead of
    // killing the client mid-exchange: the exchange is made, and the lost
    // lines are reported at the end.
    signal(SIGPIPE, SIG_IGN);

    // Progress lines reach a pipe or log file as they are printed, in order
    // with the error reports, and survive a client that is killed waiting.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // The request block.
    unsigned char block[EXCHANGE_BLOCK_SIZE];
    memset(block, 0, sizeof block);

    // An operand names the server for this run, in the forms the build-time
    // setting takes. Anything else, or a second operand, is refused before
    // any connection is tried; so is a build-time scope that names no device
    // of this machine.
    Server server;
    if (argc > 2 || !parseaddr(argc > 1 ? argv[1] : SERVER_ADDRESS, server)) {
        fputs("CLIENT: Invalid server address:", stderr);
        if (argc < 2)
            fprintf(stderr, " %s", SERVER_ADDRESS);
        for (int i = 1; i < argc; ++i)
            fprintf(stderr, " %s", argv[i]);
        fputs("\n", stderr);
        exit(1);
    }

    // A failed socket shows up as the connect's failure (bad descriptor).
    int s = socket(server.family, SOCK_STREAM | SOCK_NONBLOCK, 0);

    printf("CLIENT: Starting to connect to server.\n");
    const bool connected = server.family == AF_INET6
                               ? connectwithin(s, reinterpret_cast<sockaddr *>(&server.v6), sizeof server.v6)
                               : connectwithin(s, reinterpret_cast<sockaddr *>(&server.v4), sizeof server.v4);
    if (!connected)
        fail("CLIENT: Connect Failed.\n");
    printf("CLIENT: Connected to server.\n");

    // MSG_NOSIGNAL: a send on a connection the server has reset is reported
    // as a failed send, not a silent death by SIGPIPE.
    if (send(s, block, sizeof block, MSG_NOSIGNAL) == -1)
        fail("CLIENT: Sending Packet Failed.\n");
    printf("CLIENT: Completed send packet.\n");

    unsigned char answer[EXCHANGE_BLOCK_SIZE];
    const size_t got = receiveall(s, answer, sizeof answer);
    if (got < sizeof answer) {
        const int e = errno;
        if (e == 0 && got == 0)
            badanswer("The server closed the connection without answering");
        if (e == 0)
            badanswer("The answer was short: %zu of %d bytes", got, EXCHANGE_BLOCK_SIZE);
        if (got == 0)
            badanswer("%s", strerror(e));
        badanswer("%s after %zu of %d bytes of the answer", strerror(e), got, EXCHANGE_BLOCK_SIZE);
    }
    // Only the block sent, come back whole, proves the path.
    size_t at = 0;
    while (at < sizeof answer && answer[at] == block[at])
        ++at;
    if (at < sizeof answer)
        badanswer("The answer differs from the block sent at byte %zu", at);
    printf("CLIENT: Received Confirmation packet.\n\n");

    close(s);
    // Progress lines that never reached their reader make no completed exchange.
    if (fflush(stdout) != 0 || ferror(stdout))
        fail("CLIENT: Writing to standard output failed.\n");
    return 0;
}
