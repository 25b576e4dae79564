// refping: the bare echo loop the prober's flood is measured against.
//
//     refping [-F] [-6] count [address]
//
// Sends count Echo Requests of the prober's default size (64 bytes: header,
// 8-byte send time, counting pattern) one after another on a raw ICMP
// socket, waiting in a blocking receive for each one's reply before it sends
// the next. With -F the socket asks the kernel to pass Echo Replies only.
// With -6 the requests are ICMPv6 Echo Requests on a raw ICMPv6 socket (to
// ::1 by default), checksummed by the kernel, and each reply is taken with
// its hop limit, as the prober takes it.
// Prints "refping: C cycles, L lost, S.SSS s" on standard output. A reply
// that does not come within a second counts as lost and the loop goes on.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/icmp6.h>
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

// The raw socket of the family, with the prober's receive buffer and a
// receive that waits at most a second; -1 (reported) when it cannot be had.
static int rawsocket(int family, int proto)
{
    const int s = socket(family, SOCK_RAW, proto);
    if (s < 0) {
        std::perror("refping: socket");
        return -1;
    }
    int rcvbuf = 49152;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval limit{1, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return s;
}

static void report(long count, long lost, const timespec &t0)
{
    timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double secs = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    std::printf("refping: %ld cycles, %ld lost, %.3f s\n", count, lost, secs);
}

// The same loop over ICMPv6: no header before the message, the checksum
// the kernel's, the hop limit of each reply read from its ancillary data.
static int loop6(long count, bool filter, const char *addr)
{
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, addr, &to.sin6_addr) != 1) {
        std::fputs("refping: bad IPv6 address\n", stderr);
        return 1;
    }
    const int s = rawsocket(AF_INET6, IPPROTO_ICMPV6);
    if (s < 0)
        return 1;
    if (filter) {
        icmp6_filter f;
        ICMP6_FILTER_SETBLOCKALL(&f);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &f);
        if (setsockopt(s, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof f) < 0) {
            std::perror("refping: ICMP6_FILTER");
            return 1;
        }
    }
    int on = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);

    std::uint8_t req[REQ_LEN] = {ICMP6_ECHO_REQUEST, 0};
    for (int k = 16; k < REQ_LEN; ++k)
        req[k] = static_cast<std::uint8_t>(k - 8);
    const std::uint16_t id = static_cast<std::uint16_t>(getpid());
    std::memcpy(req + 4, &id, 2);
    std::uint8_t buf[BUF_LEN];
    union {
        cmsghdr align;
        std::uint8_t bytes[CMSG_SPACE(sizeof(int))];
    } ctl;
    sockaddr_in6 from;
    iovec iov{buf, sizeof buf};

    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    long lost = 0, hops = 0;
    for (long i = 0; i < count; ++i) {
        const std::uint16_t seq = static_cast<std::uint16_t>(i);
        std::memcpy(req + 6, &seq, 2);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int32_t tv[2] = {static_cast<std::int32_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_nsec / 1000)};
        std::memcpy(req + 8, tv, 8);
        if (sendto(s, req, REQ_LEN, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != REQ_LEN) {
            std::perror("refping: sendto");
            return 1;
        }
        for (;;) {
            msghdr m{};
            m.msg_name = &from;
            m.msg_namelen = sizeof from;
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = ctl.bytes;
            m.msg_controllen = sizeof ctl.bytes;
            ssize_t n = recvmsg(s, &m, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ++lost;
                break;
            }
            if (n < 8 || buf[0] != ICMP6_ECHO_REPLY)
                continue;
            std::uint16_t rid, rseq;
            std::memcpy(&rid, buf + 4, 2);
            std::memcpy(&rseq, buf + 6, 2);
            if (rid != id || rseq != seq)
                continue;
            for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
                if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
                    int hlim;
                    std::memcpy(&hlim, CMSG_DATA(c), sizeof hlim);
                    hops += hlim;
                }
            break;
        }
    }
    report(count, lost, t0);
    return hops > 0 || count == lost ? 0 : 1; // every reply came with its hop limit
}

int main(int argc, char **argv)
{
    bool filter = false, six = false;
    int argi = 1;
    for (; argi < argc && argv[argi][0] == '-'; ++argi) {
        if (std::strcmp(argv[argi], "-F") == 0)
            filter = true;
        else if (std::strcmp(argv[argi], "-6") == 0)
            six = true;
        else
            break;
    }
    if (argc - argi < 1 || argc - argi > 2) {
        std::fputs("usage: refping [-F] [-6] count [address]\n", stderr);
        return 1;
    }
    const long count = std::atol(argv[argi]);
    const char *addr = argc - argi == 2 ? argv[argi + 1] : six ? "::1" : "127.0.0.1";
    if (six)
        return loop6(count, filter, addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(addr);

    const int s = rawsocket(AF_INET, IPPROTO_ICMP);
    if (s < 0)
        return 1;
    if (filter) {
        std::uint32_t drop = ~(1u << 0); // everything but Echo Reply
        if (setsockopt(s, SOL_RAW, ICMP_FILTER, &drop, sizeof drop) < 0) {
            std::perror("refping: ICMP_FILTER");
            return 1;
        }
    }
    std::uint8_t req[REQ_LEN] = {8, 0};
    for (int k = 16; k < REQ_LEN; ++k)
        req[k] = static_cast<std::uint8_t>(k - 8);
    const std::uint16_t id = static_cast<std::uint16_t>(getpid());
    std::memcpy(req + 4, &id, 2);
    std::uint8_t buf[BUF_LEN];

    timespec t0;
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
    report(count, lost, t0);
    return 0;
}
