// The scripted peer's IPv6 side: a TUN device with IPv6 addresses, and the
// builders and readers of IPv6 datagrams and ICMPv6 messages.
//
// opentun6() makes the device of peer.h with IPv6 on instead of IPv4:
// 2001:db8::1/64 and fe80::1/64 on it, both usable at once (no duplicate
// address detection on the device). Datagrams to 2001:db8::/64, to fe80::/64 by way of
// the device (fe80::2%peer0) and to multicast groups on it (ff02::1%peer0)
// arrive at the responder. A TUN device has no link layer, so the kernel
// sends no Neighbor Solicitation for a peer's address; the Router
// Solicitations and listener reports it sends on its own are never
// recorded (serve() leaves out every Neighbor Discovery and multicast
// listener message).
//
//     Outcome r = pingpeer6({"-c", "3", "2001:db8::2"}, answer6, 15000);
//
// Addresses are in6_addr values, as addr6("2001:db8::2") gives them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "peer.h"
#include "rtnl.h"

extern const in6_addr NET6_LOCAL;    // 2001:db8::1: this namespace's address on the device
extern const in6_addr NET6_PEER;     // 2001:db8::2: a host behind the device
extern const in6_addr LINK6_LOCAL;   // fe80::1: this namespace's link-local address
extern const in6_addr LINK6_PEER;    // fe80::2: a host on the link

// Waits (at most 2 s) until addr, on the device of index scope for a
// link-local one (0 otherwise), can be a source address: the address of a
// device just brought up is tentative until the kernel has seen its link.
bool usable(const in6_addr &addr, unsigned scope, std::string *why);

// The value of an IPv6 literal; :: when it does not parse.
in6_addr addr6(const char *text);
// The compressed text of an address.
std::string text6(const in6_addr &a);

// Makes the TUN device (IFF_TUN | IFF_NO_PI) named name with IPv6 on, MTU
// mtu, up, and 2001:db8::1/64 and fe80::1/64 on it. Returns its
// descriptor (non-blocking, close-on-exec), or -1 with the reason in why.
int opentun6(std::string *why = nullptr, const char *name = TUN_NAME, int mtu = TUN_MTU);
// ---- Reading a datagram ----
// Fields missing from the datagram read as -1 (or an empty view, or ::).
bool isip6(const Bytes &ip);                           // version 6 and a whole fixed header
int ip6nxt(const Bytes &ip);                           // next header
int ip6hlim(const Bytes &ip);                          // hop limit
in6_addr ip6src(const Bytes &ip);
in6_addr ip6dst(const Bytes &ip);
std::span<const std::uint8_t> icmp6of(const Bytes &ip); // the ICMPv6 message (next header 58)
// A 16-bit field of the ICMPv6 message at off in native byte order; -1 when missing.
int icmp6ne16(const Bytes &ip, std::size_t off);
// The ICMPv6 checksum of ip's message is right (pseudo-header included).
bool icmp6sumok(const Bytes &ip);

// An ICMPv6 Echo Request (next header 58, type 128, at least 8 bytes).
bool isrequest6(const Packet &p);

// ---- Building datagrams ----

// An IPv6 datagram: version 6, traffic class tc, flow label flow, payload
// length, next header nxt, hop limit hlim, src, dst, then payload.
Bytes ipv6(const in6_addr &src, const in6_addr &dst, int nxt, std::span<const std::uint8_t> payload,
           int hlim = 64, int tc = 0, std::uint32_t flow = 0);
// The ICMPv6 checksum over the pseudo-header of src and dst and msg (its
// checksum field taken as it is), as the value to store big-endian.
std::uint16_t icmp6sum(const in6_addr &src, const in6_addr &dst, std::span<const std::uint8_t> msg);
// An IPv6 datagram carrying an ICMPv6 message: type, code, checksum, then
// body (bytes 4 on). The checksum is computed.
Bytes icmp6dgram(const in6_addr &src, const in6_addr &dst, int type, int code, std::span<const std::uint8_t> body,
                 int hlim = 64);
// Recomputes the ICMPv6 checksum of a datagram whose message a test edited.
void fixicmp6(Bytes &ip);

// How an Echo Reply differs from the request it answers.
struct Echo6 {
    int hlim = 64;
    int ident = -1;          // identifier to carry (native order); -1: the request's
    int seq = -1;            // sequence number to carry (native order); -1: the request's
    const in6_addr *src = nullptr; // source address; null: the request's destination
};
// The Echo Reply to req: type 129, code 0, the request's identifier,
// sequence number and data echoed (unless how says otherwise), checksum,
// from the request's destination to its source.
Bytes echoreply6(const Packet &req, const Echo6 &how = {});
// An ICMPv6 error (type 1 to 4) about orig: bytes 4 to 7 hold word
// (big-endian: the MTU of Packet Too Big, the pointer of Parameter
// Problem), then the first quote bytes of orig (all of it by default), sent
// from src to orig's source.
Bytes icmp6error(const Bytes &orig, int type, int code, std::uint32_t word = 0, const in6_addr &src = NET6_PEER,
                 int quote = -1);

// Script that answers every ICMPv6 Echo Request at once with echoreply6(in).
void answer6(Peer &p, const Packet &in);

// pingpeer() with the IPv6 device of opentun6().
Outcome pingpeer6(const std::vector<std::string> &args, const Script &script, int timeout_ms,
                  const char *hosts = nullptr, const std::function<void()> &prepare = {});
