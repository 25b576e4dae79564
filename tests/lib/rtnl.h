// Routed namespaces for the end-to-end tests: a second network namespace
// as a router, a veth pair between two namespaces, IPv4 addresses, IPv4 and
// IPv6 routes, all set up from here (routing netlink and ioctls), with no
// program of the machine's userland.
//
//     innetns([&] {                              // the prober's namespace
//         int router = makens(&why);             // the router's
//         addveth("up0", "down0", router, &why); // up0 here, down0 there
//         linkup("up0", 0, &why); addaddr6("up0", "2001:db8:1::1", 64, &why);
//         addroute6(addr6("::"), 0, "up0", addr6("2001:db8:1::2"), RTN_UNICAST, &why);
//         inns(router, [&] { ... the router's side ... }, &why);
//         ... spawn the prober ...
//         close(router);
//     });
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <linux/rtnetlink.h>
#include <netinet/in.h>

// A new network namespace, loopback up, open on the returned descriptor
// (it lives while the descriptor is open); -1 with the reason in why.
int makens(std::string *why = nullptr);
// Runs fn on a thread of its own that has entered the network namespace
// open on ns; false (with the reason in why) when it could not enter it.
bool inns(int ns, const std::function<void()> &fn, std::string *why = nullptr);
// Makes a veth pair: name in the calling thread's namespace, peer in the
// namespace open on peerns (both down); false with the reason in why.
bool addveth(const char *name, const char *peer, int peerns, std::string *why = nullptr);
// Brings the device name up, with IPv6 on and no duplicate address
// detection, and its MTU set to mtu unless that is 0.
bool linkup(const char *name, int mtu, std::string *why = nullptr);
// Adds a route to dst/prefix by way of gw (:: for none) on the device named
// name, of the route type type (RTN_UNICAST; or RTN_UNREACHABLE,
// RTN_PROHIBIT, whose device and gateway are unused); false with the
// reason in why.
bool addroute6(const in6_addr &dst, int prefix, const char *name, const in6_addr &gw, int type,
               std::string *why = nullptr);
// The IPv4 route to dst/prefix by way of gw (0 for none) on the device
// named name; addresses in host order, as in peer.h (0xc0000202 is
// 192.0.2.2). False with the reason in why.
bool addroute4(std::uint32_t dst, int prefix, const char *name, std::uint32_t gw, std::string *why = nullptr);
// The IPv4 route to dst/prefix on the device named name with the MTU mtu
// (as `ip route add ... mtu N`); false with the reason in why.
bool addroute4mtu(std::uint32_t dst, int prefix, const char *name, int mtu, std::string *why = nullptr);
// Gives the device named name the IPv4 address addr/prefix (host order).
bool addaddr4(const char *name, std::uint32_t addr, int prefix, std::string *why = nullptr);
