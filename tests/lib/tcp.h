// Test connections to the exchange server on loopback, for the end-to-end
// tests of the exchange pair. Every call is bounded in time.
#pragma once

#include <cstddef>
#include <string>

constexpr int TCP_PORT = 8000;          // the exchange port
constexpr int TCP_WAITMS = 10000;       // bound on one step that normally takes milliseconds

// Receive and send timeouts of ms on fd.
void tcptimeouts(int fd, int ms = TCP_WAITMS);
// A connection to TCP_PORT on 127.0.0.1 (with nonblock, one whose connect
// may still be under way), or -1 with errno set.
int tcpdial(bool nonblock = false);
// Reads until want bytes have arrived (TCP may hand them over in pieces),
// the peer closes, or ms run out (a longer wait needs the socket's
// timeouts raised to it).
std::string readupto(int fd, std::size_t want, int ms = TCP_WAITMS);
