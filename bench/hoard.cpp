// hoard: a slow client behind a hoarder, the exchange server's measure of
// whom it closes to make room.
//
//     hoard held addresses seconds pausems
//
// A child process holds `held` idle connections to 127.0.0.1:8000, from
// `addresses` local addresses (127.0.1.0 on, in turn), and opens each anew
// as soon as the server closes it. Meanwhile, for `seconds`, a slow client
// from 127.0.0.1 makes one exchange after another: connect, wait `pausems`,
// send 1024 bytes of its own, read the answer to the server's close; an
// exchange has failed when the answer is not its block (the server closed
// it to make room). Prints "hoard: H held from A addresses, P ms pause: R
// exchanges in S s, F failed, the slowest X ms; C held connections closed
// by the server".
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile sig_atomic_t stop;

static void onterm(int) { stop = 1; }

static long long nowms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A connection to 127.0.0.1:8000 from source (0: the default), -1 when
// none could be made.
static int dial(in_addr_t source, bool nonblock)
{
    int fd = socket(AF_INET, SOCK_STREAM | (nonblock ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (source != 0) {
        a.sin_addr.s_addr = source;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
            close(fd);
            return -1;
        }
    }
    a.sin_port = htons(8000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 && !(nonblock && errno == EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The hoarder: holds n connections until SIGTERM, then writes how many the
// server closed to out.
[[noreturn]] static void hoarder(int n, int addresses, int out)
{
    signal(SIGTERM, onterm);
    std::vector<pollfd> conns(static_cast<size_t>(n), pollfd{-1, POLLIN, 0});
    long closed = 0;
    while (!stop) {
        for (size_t i = 0; i < conns.size(); ++i)
            if (conns[i].fd < 0) {
                const int k = static_cast<int>(i) % addresses;
                conns[i].fd = dial(htonl((127u << 24) | ((1u + k / 256) << 8) | (k % 256)), true);
            }
        if (poll(conns.data(), conns.size(), 20) <= 0)
            continue;
        for (pollfd &p : conns) {
            if (p.fd < 0 || p.revents == 0)
                continue;
            char b;
            const ssize_t got = recv(p.fd, &b, 1, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            close(p.fd);
            p.fd = -1;
            ++closed;
        }
    }
    if (write(out, &closed, sizeof closed) != sizeof closed)
        _exit(1);
    _exit(0);
}

// One slow exchange: true when the answer was the block sent.
static bool exchange(int pausems, unsigned seed)
{
    const int fd = dial(0, false);
    if (fd < 0)
        return false;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    timespec pause{pausems / 1000, (pausems % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
    unsigned char block[1024], answer[1024 + 1];
    for (size_t j = 0; j < sizeof block; ++j)
        block[j] = static_cast<unsigned char>(seed + j * 7);
    size_t got = 0;
    bool ok = send(fd, block, sizeof block, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof block);
    while (ok) {
        const ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        ok = got <= sizeof block;
    }
    close(fd);
    return ok && got == sizeof block && memcmp(block, answer, sizeof block) == 0;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fputs("usage: hoard held addresses seconds pausems\n", stderr);
        return 1;
    }
    const int held = atoi(argv[1]), addresses = atoi(argv[2]), seconds = atoi(argv[3]), pausems = atoi(argv[4]);
    if (held < 1 || addresses < 1 || addresses > 256 * 254 || seconds < 1 || pausems < 0) {
        fputs("hoard: bad arguments\n", stderr);
        return 1;
    }
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    int p[2];
    if (pipe(p) < 0) {
        perror("hoard: pipe");
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        perror("hoard: fork");
        return 1;
    }
    if (child == 0) {
        close(p[0]);
        hoarder(held, addresses, p[1]);
    }
    close(p[1]);
    // The hoarder's connections in place first.
    timespec settle{1, 0};
    nanosleep(&settle, nullptr);

    long runs = 0, failed = 0;
    long long slowest = 0;
    const long long t0 = nowms();
    for (const long long end = t0 + seconds * 1000LL; nowms() < end; ++runs) {
        const long long t = nowms();
        failed += !exchange(pausems, static_cast<unsigned>(runs));
        const long long took = nowms() - t;
        slowest = took > slowest ? took : slowest;
    }
    const double secs = static_cast<double>(nowms() - t0) / 1000;
    kill(child, SIGTERM);
    long closed = -1;
    if (read(p[0], &closed, sizeof closed) != sizeof closed)
        closed = -1;
    waitpid(child, nullptr, 0);
    printf("hoard: %d held from %d address%s, %d ms pause: %ld exchanges in %.1f s, %ld failed, the slowest %lld ms; "
           "%ld held connections closed by the server\n",
           held, addresses, addresses == 1 ? "" : "es", pausems, runs, secs, failed, slowest, closed);
    return failed == 0 ? 0 : 2;
}
