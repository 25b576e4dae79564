/*
 * Opens loopback TCP connections to TCP_PORT, reads from them under a deadline, and counts text in
 * logs. tcpdial() puts tcptimeouts() on each socket before connecting, and readupto() relies on
 * those timeouts to get out of a blocked recv. Idle runs hold() on its own thread, which dials
 * through tcpdial() and shares only atomics with the caller.
 */
#include "tcp.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netlab.h"

void tcptimeouts(int fd, int ms)
{
    const long long limit = allowance(ms);
    // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval tv{static_cast<time_t>(limit / 1000), static_cast<suseconds_t>(limit % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int tcpdial(bool nonblock, const char *source)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    tcptimeouts(fd);
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) < 0) {
            // inet_pton returns 0 for malformed text without setting errno, hence EINVAL when
            // errno is 0. The value is saved because close may overwrite it.
            const int err = errno ? errno : EINVAL;
            close(fd);
            errno = err;
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(TCP_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) < 0 && !(nonblock && errno == EINPROGRESS)) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::string readupto(int fd, std::size_t want, int ms)
{
    std::string r;
    char b[4096];
    // Checked only between reads: one recv may block for the socket's own timeout, and a timeout
    // ends the loop with whatever has arrived.
    const long long end = nowms() + allowance(ms);
    while (r.size() < want && nowms() < end) {
        // Never asks for more than is still wanted, so later bytes stay in the socket for the next
        // call.
        const ssize_t n = recv(fd, b, std::min(sizeof b, want - r.size()), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        r.append(b, static_cast<std::size_t>(n));
    }
    return r;
}

Idle::Idle(int n, std::vector<std::string> sources)
    : thread_([this, n, sources = std::move(sources)] { hold(n, sources); })
{
}

Idle::~Idle()
{
    // hold() sees this after at most one 20 ms poll and the pass under way; the join keeps the
    // members alive until then.
    stop_ = true;
    thread_.join();
}

void Idle::hold(int n, const std::vector<std::string> &sources)
{
    // poll skips entries whose fd is -1, so an empty slot needs no special case.
    std::vector<pollfd> conns(static_cast<std::size_t>(n), pollfd{-1, POLLIN, 0});
    while (!stop_) {
        for (std::size_t i = 0; i < conns.size(); ++i)
            if (conns[i].fd < 0 && !hushed_) // stays -1 while descriptors run out: tried again next pass
                conns[i].fd = tcpdial(true, sources.empty() ? nullptr : sources[i % sources.size()].c_str());
        if (poll(conns.data(), conns.size(), 20) <= 0)
            continue;
        for (pollfd &p : conns) {
            if (p.fd < 0 || p.revents == 0)
                continue;
            // Nothing is ever sent here, so anything readable is the end.
            char b;
            const ssize_t got = recv(p.fd, &b, 1, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            close(p.fd);
            p.fd = -1;
            ++closed_;
        }
    }
    for (pollfd &p : conns)
        if (p.fd >= 0)
            close(p.fd);
}

std::size_t occurrences(const std::string &s, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
        ++n;
    return n;
}

long summed(const std::string &text, const std::string &one, const std::string &before, const std::string &after,
            std::size_t *count)
{
    long sum = 0;
    *count = 0;
    std::string rest = text;
    for (std::size_t at = 0; at < rest.size();) {
        const std::size_t eol = rest.find('\n', at);
        const std::string line = rest.substr(at, eol - at + 1);
        // Tested before the line is parsed, and skipped by its own length, since it may span two
        // lines.
        if (rest.compare(at, one.size(), one) == 0) {
            ++sum;
            ++*count;
            at += one.size();
            continue;
        }
        if (line.compare(0, before.size(), before) == 0) {
            char *end = nullptr;
            const long n = std::strtol(line.c_str() + before.size(), &end, 10);
            // The single form has its own text, so a count below 2 is malformed. The line keeps
            // its newline, so after must end in one: with before "closed " and after " idle\n",
            // "closed 3 idle\n" adds 3.
            if (n < 2 || std::string(end) != after)
                return -1;
            sum += n;
            ++*count;
        }
        at = eol + 1;
    }
    return sum;
}
