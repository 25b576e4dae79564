// What the prober must print for the bytes it receives, described apart
// from the prober's code: from the message tables and layouts the prober
// documents (the manual page, and for ICMPv6 the table of its messages and
// the dump's columns), as tables that the functions below read. The fuzz
// targets hold the prober's output and counters against it.
//
// Nothing here includes the prober's header or calls its code.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace model {

using Bytes = std::span<const std::uint8_t>;

// The last Record Route list printed (n 0: none).
struct Routes {
    int n = 0;
    std::vector<std::uint8_t> route;
};

// The text of an address: "name (a.b.c.d)" when a name is known and
// numeric is false (the whole fits 95 characters, the name cut to make
// room), else "a.b.c.d". addr holds the four bytes in wire order.
std::string address(const std::uint8_t addr[4], bool numeric);

// The report of the options area of hdr (bytes 20 on, at most 60 bytes
// taken), updating last as a report does.
std::string route(Bytes hdr, bool flood, bool numeric, Routes &last);

// The description of an ICMP message that is not one of our replies, from
// its first byte to the end of what came.
std::string message(Bytes icp);
// A quoted datagram: its header and, for TCP and UDP, its ports.
std::string quote(Bytes ip);
// The two-line dump of an IPv4 header.
std::string header(Bytes ip);

// The same for ICMPv6: the message table of the other messages, and a
// quoted IPv6 datagram with its ports or its quoted ICMPv6 message.
std::string message6(Bytes icp);
std::string quote6(Bytes ip);
// "name (numeric)" or the numeric text with its scope.
std::string address6(const sockaddr_in6 &a, bool numeric);

// The line with which -M probe ends a search that found the path's MTU to
// host (its text): the largest datagram that gets through, of a device of
// MTU device (0 when unknown) and a path beyond it that carries at most
// path bytes, for requests with IP headers of hdr bytes. The largest
// request is the header, 8 ICMP bytes and 65460 data bytes; when that gets
// through and the device's MTU is not known to be that size, the line says
// it is at least that.
std::string pathmtu(const char *host, int device, int path, int hdr);

// The run as far as replies change it.
struct Run {
    // Settings.
    unsigned ident = 0;
    std::uint8_t target[4] = {}; // IPv4: wire order
    bool broadcast = false;      // -b
    sockaddr_in6 target6 = {};   // IPv6
    int datalen = 56;
    bool quiet = false, verbose = false, flood = false, numeric = false;
    bool micro = false, stamp = false, audible = false; // -u, -D, -a
    std::uint32_t wallsec = 0, wallusec = 0;             // the wall clock on arrival (-D)
    // The requests sent, by sequence number: the send time each carried
    // (seconds, microseconds; none when datalen is below 8).
    std::map<unsigned, std::pair<std::int32_t, std::int32_t>> sent;
    // What came.
    std::set<unsigned> answered; // sequence numbers of the replies counted
    long received = 0, repeats = 0, timed = 0;
    std::int64_t sum = 0;
    std::int64_t least = 0, most = 0; // of the timed replies, when there is one
    std::vector<std::int64_t> micros; // the timed replies' trips in microseconds
    Routes routes;
};

struct Shown {
    std::string out;   // standard output
    std::string err;   // standard error
    std::string marks; // straight to descriptor 1
};

// One datagram from its IP header on, as far as it was taken (dgram), of
// its own length len (not below dgram's), from sender (wire order),
// arriving at the clock reading (sec, usec).
Shown datagram(Bytes dgram, std::size_t len, const std::uint8_t sender[4], std::int32_t sec, std::int32_t usec,
               Run &run);

// One ICMPv6 message as the socket delivers it (no IPv6 header), taken as
// far as icp, of its own length len, from sender, with the hop limit it
// came with (-1: none).
Shown datagram6(Bytes icp, std::size_t len, const sockaddr_in6 &from, int hoplimit, std::int32_t sec,
                std::int32_t usec, Run &run);

// The summary that ends a run of transmitted requests, toward host, after
// what run counted.
std::string summary(const Run &run, long transmitted, const char *host);

} // namespace model
