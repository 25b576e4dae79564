// refping: the bare echo loop the prober's flood is measured against.
//
//     refping [-F] count [address]
//
// Sends count Echo Requests of the prober's default size (64 bytes: header,
// 8-byte send time, counting pattern) one after another on a raw ICMP
// socket, waiting in a blocking receive for each one's reply before it sends
// the next. With -F the socket asks the kernel to pass Echo Replies only.
// Prints "refping: C cycles, L lost, S.SSS s" on standard output. A reply
// that does not come within a second counts as lost and the loop goes on.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

constexpr int ICMP_FILTER = 1;        // SOL_RAW option: mask of ICMP types to drop
constexpr int REQ_LEN = 64;           // ICMP bytes of a request
constexpr int BUF_LEN = REQ_LEN + 136;

static std::uint16_t cksum(const std::uint8_t *b, int n)
{
    std::uint32_t sum = 0;
    for (int i = 0; i + 1 < n; i += 2) {
        std::uint16_t w;
        std::memcpy(&w, b + i, 2);
        sum += w;
    }
    if (n & 1)
        sum += b[n - 1];
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<std::uint16_t>(~sum);
}

int main(int argc, char **argv)
{
    bool filter = false;
    int argi = 1;
    if (argi < argc && std::strcmp(argv[argi], "-F") == 0) {
        filter = true;
        ++argi;
    }
    if (argc - argi < 1 || argc - argi > 2) {
        std::fputs("usage: refping [-F] count [address]\n", stderr);
        return 1;
    }
    const long count = std::atol(argv[argi]);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(argc - argi == 2 ? argv[argi + 1] : "127.0.0.1");

    int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (s < 0) {
        std::perror("refping: socket");
        return 1;
    }
    int rcvbuf = 49152;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (filter) {
        std::uint32_t drop = ~(1u << 0); // everything but Echo Reply
        if (setsockopt(s, SOL_RAW, ICMP_FILTER, &drop, sizeof drop) < 0) {
            std::perror("refping: ICMP_FILTER");
            return 1;
        }
    }
    timeval limit{1, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    std::uint8_t req[REQ_LEN] = {8, 0};
    for (int k = 16; k < REQ_LEN; ++k)
        req[k] = static_cast<std::uint8_t>(k - 8);
    const std::uint16_t id = static_cast<std::uint16_t>(getpid());
    std::memcpy(req + 4, &id, 2);
    std::uint8_t buf[BUF_LEN];

    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    long lost = 0;
    for (long i = 0; i < count; ++i) {
        const std::uint16_t seq = static_cast<std::uint16_t>(i);
        std::memcpy(req + 6, &seq, 2);
        timeval now;
        gettimeofday(&now, nullptr);
        const std::int32_t tv[2] = {static_cast<std::int32_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_usec)};
        std::memcpy(req + 8, tv, 8);
        req[2] = req[3] = 0;
        const std::uint16_t sum = cksum(req, REQ_LEN);
        std::memcpy(req + 2, &sum, 2);
        if (sendto(s, req, REQ_LEN, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != REQ_LEN) {
            std::perror("refping: sendto");
            return 1;
        }
        for (;;) {
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ++lost; // EAGAIN: nothing within the limit
                break;
            }
            const int hl = (buf[0] & 0x0F) * 4;
            if (n < hl + 8 || buf[hl] != 0)
                continue;
            std::uint16_t rid, rseq;
            std::memcpy(&rid, buf + hl + 4, 2);
            std::memcpy(&rseq, buf + hl + 6, 2);
            if (rid == id && rseq == seq)
                break;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double secs = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    std::printf("refping: %ld cycles, %ld lost, %.3f s\n", count, lost, secs);
    return 0;
}
