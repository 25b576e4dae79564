// Test connections to the exchange server on loopback, for the end-to-end
// tests of the exchange pair. Every call is bounded in time.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

constexpr int TCP_PORT = 8000;          // the exchange port
constexpr int TCP_WAITMS = 10000;       // bound on one step that normally takes milliseconds

// Receive and send timeouts of ms (times slowdown()) on fd.
void tcptimeouts(int fd, int ms = TCP_WAITMS);
// A connection to TCP_PORT on 127.0.0.1 (with nonblock, one whose connect
// may still be under way), from the local IPv4 address source when given,
// or -1 with errno set.
int tcpdial(bool nonblock = false, const char *source = nullptr);
// Reads until want bytes have arrived (TCP may hand them over in pieces),
// the peer closes, or ms (times slowdown()) run out (a longer wait needs
// the socket's timeouts raised to it).
std::string readupto(int fd, std::size_t want, int ms = TCP_WAITMS);

// Idle connections to TCP_PORT on 127.0.0.1, held by a thread of the
// calling thread's network namespace that never sends on them: each one
// the server closes is closed here too and opened anew at once, as a
// program that hoards a server's connections would do; from the local
// IPv4 addresses in sources in turn (loopback's 127.0.0.0/8 are all
// local), or from the default source when there are none. Stops (and
// closes them all) when destroyed.
class Idle {
public:
    explicit Idle(int n, std::vector<std::string> sources = {});
    ~Idle();
    Idle(const Idle &) = delete;
    Idle &operator=(const Idle &) = delete;
    // Connections closed by the server so far (and opened anew).
    long reopened() const { return closed_; }
    // From now on holds the connections it has and opens none anew.
    void hush() { hushed_ = true; }

private:
    void hold(int n, const std::vector<std::string> &sources);
    std::atomic<bool> stop_{false};
    std::atomic<bool> hushed_{false};
    std::atomic<long> closed_{0};
    std::thread thread_;
};

// How many times what stands in s (a server's log, say), without overlaps.
std::size_t occurrences(const std::string &s, const std::string &what);

// The sum of the counts in the server's summed lines of one kind among
// text's lines, where the line for a single one is one (a line or two) and
// the line for n is before + n + after; how many such lines (in count).
// Every other line is left to the caller; -1 when a line of the kind is
// malformed.
long summed(const std::string &text, const std::string &one, const std::string &before, const std::string &after,
            std::size_t *count);
