// A scripted peer behind a TUN device, for the prober's end-to-end tests.
//
// Inside a test's own namespace (innetns), opentun() makes a TUN device with
// the address 192.0.2.1/24. Every datagram the stack routes to 192.0.2.0/24
// (the prober's requests to 192.0.2.2, say) is read by serve(), recorded and
// handed to the test's script; the script answers by queueing datagrams that
// serve() writes into the device, each after its own delay, as if they came
// from the wire. The builders below make valid IPv4 datagrams (lengths and
// header checksum right, as the kernel checks them on input) and ICMP
// messages with their checksum.
//
// Addresses in this interface are host-order 32-bit values (0xc0000202 is
// 192.0.2.2); inside datagrams they are in network order as usual.
//
//     Outcome r = pingpeer({"-c", "3", "192.0.2.2"}, answer, 15000);
//     ASSERT_TRUE(r.made) << r.why;
//     EXPECT_EQ(r.end.status, 0);
//     auto q = r.peer.requests();   // what the prober sent, with arrival times
//
// or, step by step, inside innetns: opentun(), a Peer on it, spawn() the
// prober, serve() it with a script.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

#include "bytes.h"
#include "netlab.h"

constexpr std::uint32_t NET_LOCAL = 0xc0000201;  // 192.0.2.1: this namespace's address on the device
constexpr std::uint32_t NET_PEER = 0xc0000202;   // 192.0.2.2: a host behind the device
constexpr int TUN_MTU = 65535;                   // a 65460-byte request goes out whole
constexpr const char *TUN_NAME = "peer0";        // the device's name

// ---- The device ----

// Makes a TUN device (IFF_TUN | IFF_NO_PI) in the calling thread's network
// namespace: address 192.0.2.1, netmask 255.255.255.0, MTU 65535, up, IPv6
// off, reverse-path filtering off (so replies from any source address are
// taken). Returns its descriptor (non-blocking, close-on-exec), or -1 with
// the reason in why. One read gives one datagram, one write injects one.
// A second device needs a name and an address (in a /24 of its own) of its own.
int opentun(std::string *why = nullptr, const char *name = TUN_NAME, std::uint32_t local = NET_LOCAL);

// The bare TUN device named name (IFF_TUN | IFF_NO_PI), not yet set up:
// its descriptor (non-blocking, close-on-exec), or -1 with the reason in why.
int maketun(const char *name, std::string *why = nullptr);

// Writes value to /proc/sys/<path> of the calling thread's namespace, e.g.
// setsysctl("net/ipv4/conf/all/accept_source_route", "1"). False on failure.
bool setsysctl(const char *path, const char *value);

// ---- A name server that never answers ----

constexpr std::uint32_t DNS_LOCAL = 0xc6336401;  // 198.51.100.1: this namespace's address on its device
constexpr std::uint32_t DNS_SERVER = 0xc6336435; // 198.51.100.53: the name server the resolver asks
constexpr const char *DNS_DEVICE = "dns0";       // the device the queries go into

// Makes the resolver of every program the calling thread starts from now on
// ask a name server that never answers: a TUN device dns0 (198.51.100.1/24)
// that nothing reads, so every query to 198.51.100.53 stays queued there
// unanswered (and is dropped once the device's queue is full), and a mount
// namespace (overlay()) in which /etc/resolv.conf names that server alone,
// with the line "options resolvopts" when given (say "timeout:1 attempts:1";
// glibc's own: 5 s a try, 2 tries), and /etc/nsswitch.conf looks host
// names and addresses up in /etc/hosts, then by DNS. Call it inside
// innetns, after any hosts text. Returns the device's descriptor (the
// device lasts while it is open; close it when done), or -1 with why.
int deadnameserver(std::string *why = nullptr, const char *resolvopts = nullptr);
// The question names of the DNS queries that reached a deadnameserver
// device so far, in the order they were sent (taking them off the device):
// "2.2.0.192.in-addr.arpa" for the reverse lookup of 192.0.2.2.
std::vector<std::string> queries(int fd);

// ---- Addresses and checksums ----

// Host-order value of a dotted address ("198.51.100.7"); 0 when it does not parse.
std::uint32_t addr4(const char *dotted);
// Dotted text of a host-order address.
std::string dotted(std::uint32_t addr);
// The Internet checksum (RFC 1071, odd byte padded with zero) of b, as the
// value to store big-endian into a checksum field. The sum over a message
// that carries its right checksum gives 0.
std::uint16_t inetsum(std::span<const std::uint8_t> b);
// The one's-complement sum of b folded to 16 bits (not inverted): 0xffff
// over a message whose checksum is right.
std::uint16_t onessum(std::span<const std::uint8_t> b);

// ---- Reading a datagram ----
// All of these check lengths first: a field that is not wholly inside the
// datagram reads as -1 (or an empty view), never past its end.

int iphl(const Bytes &ip);                              // header length in bytes (low nibble × 4)
int ipproto(const Bytes &ip);                           // protocol byte
int ipttl(const Bytes &ip);                             // time to live
std::uint32_t ipsrc(const Bytes &ip);                   // source address, host order (0 when missing)
std::uint32_t ipdst(const Bytes &ip);                   // destination address, host order
std::span<const std::uint8_t> ipopts(const Bytes &ip);  // bytes 20 to header length - 1
std::span<const std::uint8_t> icmpof(const Bytes &ip);  // everything after the header
// A 16-bit field of the ICMP message at off in native byte order, as the
// prober stores identifier and sequence number; -1 when missing.
int icmpne16(const Bytes &ip, std::size_t off);

// One datagram read from the device.
struct Packet {
    Bytes ip;              // the whole IPv4 (or IPv6: peer6.h) datagram
    long long ms = 0;      // nowms() when it was read
};

// An ICMP Echo Request (protocol 1, type 8, at least 8 bytes of ICMP).
bool isrequest(const Packet &p);
int reqident(const Packet &p);  // its identifier (native order); -1 when missing
int reqseq(const Packet &p);    // its sequence number (native order); -1 when missing
// The send time the request carries (ICMP bytes 8 to 15: seconds and
// microseconds of the monotonic clock, native order), in nowms() terms:
// when the prober itself sent it, however late the peer read it. -1 when
// the request carries none (fewer than 8 data bytes, or microseconds out
// of range).
long long reqsent(const Packet &p);

// The send time a request carries in microseconds of the monotonic clock,
// -1 when it carries none (as reqsent).
long long requsent(const Packet &p);

// ---- Building datagrams ----

// An IPv4 datagram: a header with version 4, the header length, total
// length, identification id, no fragment bits, ttl, proto, the header
// checksum, src and dst (host order); then opts, padded with zero bytes to a
// multiple of 4 (at most 40 bytes are taken); then payload.
Bytes ipv4(std::uint32_t src, std::uint32_t dst, int proto, std::span<const std::uint8_t> payload,
           int ttl = 64, std::span<const std::uint8_t> opts = {}, std::uint16_t id = 0);
// Recomputes the header checksum of a datagram whose header a test edited
// (lengths stay as they are, so a test can also make them wrong on purpose).
void fixip(Bytes &ip);
// A full Record Route option holding addrs (dotted; its pointer past its
// length), which the kernel passes on unchanged.
Bytes fullrr(const std::vector<const char *> &addrs);
// An ICMP message: type, code, checksum, then body (bytes 4 on: for most
// types a 4-byte word, then the data). The checksum is computed.
Bytes icmpmsg(int type, int code, std::span<const std::uint8_t> body);
// Recomputes the ICMP checksum of a datagram carrying ICMP whose message a
// test edited.
void fixicmp(Bytes &ip);
// A UDP datagram (IPv4 header and 8-byte UDP header, UDP checksum 0).
Bytes udp(std::uint32_t src, std::uint32_t dst, std::uint16_t sport, std::uint16_t dport,
          std::span<const std::uint8_t> payload = {}, int ttl = 64);

// How an Echo Reply differs from the request it answers. Set the fields one
// by one (a designated initializer that leaves opts out trips -Wextra).
struct Echo {
    int ttl = 64;
    int ident = -1;          // identifier to carry (native order); -1: the request's
    int seq = -1;            // sequence number to carry (native order); -1: the request's
    std::uint32_t src = 0;   // source address; 0: the request's destination
    Bytes opts;              // IP options of the reply (padded as ipv4() does)
};
// The Echo Reply to req: type 0, code 0, the request's identifier, sequence
// number and data echoed (unless how says otherwise), ICMP checksum, from the
// request's destination to its source. To damage the payload, change bytes
// of the result at iphl(r) + offset and call fixicmp(r).
Bytes echoreply(const Packet &req, const Echo &how = {});
// What follows the first four bytes of an Echo message (identifier,
// sequence number, data), with the identifier and sequence number replaced
// where ident and seq are not -1 (native order, as the prober sent them):
// the body of the reply to it, for either family.
Bytes echobody(std::span<const std::uint8_t> echo, int ident, int seq);
// An ICMP error message (type 3, 4, 5, 11, 12, ...) about orig: bytes 4 to
// 7 hold word (big-endian: the Redirect gateway, or the Parameter Problem
// pointer in its top byte), then the first quote bytes of orig (its IP
// header and 8 bytes of what follows, by default), sent from src to orig's
// source.
Bytes icmperror(const Bytes &orig, int type, int code, std::uint32_t word = 0,
                std::uint32_t src = NET_PEER, int quote = -1);

// ---- The responder ----

struct Peer {
    Peer() = default;
    explicit Peer(int fd) : tun(fd) {}

    int tun = -1;                 // the device, from opentun()
    pid_t child = -1;             // the program serve() watches, set by serve()
    std::vector<Packet> got;      // every datagram read from the device, in order (no IPv6 housekeeping)
    std::vector<long long> signalled; // nowms() at which each queued signal went out
    std::string trouble;          // failed writes and other faults of the peer itself; empty when none

    // Queues dgram to be written into the device delay_ms from now (never
    // earlier; a little later on a loaded machine). Queue
    // from the script, or before serve() for a datagram that must wait
    // for nothing (the prober may not be listening yet).
    void send(Bytes dgram, int delay_ms = 0);
    // Queues signal sig to the child, by its pid, delay_ms from now. Queued
    // before serve(), the delay counts from the call.
    void signal(int sig, int delay_ms = 0);
    // The Echo Requests among got.
    std::vector<Packet> requests() const;

    struct Due {
        long long at;   // nowms() when due
        Bytes dgram;    // written when sig is 0
        int sig;        // sent to child when not 0
    };
    std::vector<Due> queue;   // what is still to be done, in the order queued
};

// Called once for each datagram read from the device, after it has been
// added to p.got (the packet passed is a copy of that entry). May queue
// datagrams and signals on p. An empty Script answers nothing.
using Script = std::function<void(Peer &p, const Packet &in)>;

// Writes dgram into p's device from the script, at once or, when at_us is
// not 0, once the monotonic clock reads at_us microseconds (a delay finer
// than send()'s milliseconds). Returns the wall clock's reading in
// microseconds just before and just after the write; a failed write is
// added to p.trouble.
struct Written {
    long long before = 0, after = 0;
};
Written writeat(Peer &p, const Bytes &dgram, long long at_us = 0);

// Script that answers every Echo Request at once with echoreply(in).
void answer(Peer &p, const Packet &in);

// Runs the responder until the child ends or timeout_ms (times slowdown())
// have passed: waits
// on the device, records and scripts what arrives, writes queued datagrams
// and sends queued signals when they are due. Then reads what is still in
// the device without scripting it, and reaps the child (killing it when the
// time ran out: Ended::timedout). Queued items not yet due are dropped.
// With no child (c.pid -1) it serves for timeout_ms, as it stands, and
// returns Ended{}.
Ended serve(Peer &p, Child &c, const Script &script, int timeout_ms);

// ---- Whole runs ----

// Starts argv as spawn() does, as the first process of a pid namespace of
// its own: its pid, and so a prober's identifier, is 1 however many run.
// The returned pid is a stand-in in the caller's namespace that ends as the
// program does (the same status or signal), and the program dies with it.
Child spawnpid1(const std::vector<std::string> &argv);

// Script that runs inner (when set) on every datagram and, once n Echo
// Requests have arrived, queues SIGINT to the child delay_ms after the nth.
Script interruptafter(std::size_t n, int delay_ms, const Script &inner = {});

// One run of the prober against the peer.
struct Outcome {
    bool made = false;      // the namespace and the device were made and the run served
    std::string why;        // why not
    Peer peer;              // what the peer saw and did
    Ended end;              // how the prober ended, with its output
    pid_t pid = -1;         // the prober's pid (its identifier is the low 16 bits)
    long long stopped = 0;  // nowms() when the prober was seen to end
};

// Makes a network namespace (with hosts as its /etc/hosts when given) and a
// device in it, runs prepare there (e.g. a setsysctl), starts PING_BIN with
// args and serves it with script for at most timeout_ms (serve()).
Outcome pingpeer(const std::vector<std::string> &args, const Script &script, int timeout_ms,
                 const char *hosts = nullptr, const std::function<void()> &prepare = {});
// pingpeer() on the device that device makes (returning its descriptor, or
// -1 with the reason in its argument).
Outcome runpeer(const std::vector<std::string> &args, const Script &script, int timeout_ms, const char *hosts,
                const std::function<void()> &prepare, const std::function<int(std::string *)> &device);
