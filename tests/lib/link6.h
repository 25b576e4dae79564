// An IPv6 link between two network namespaces and other set-up for the
// exchange pair's IPv6 tests. Done with ioctls and /proc alone, so it needs
// no program of the machine's userland.
//
// The link: a TUN device in each namespace, each with a link-local address
// of its own, and a thread that carries every datagram one device sends out
// of the other, as a cable would:
//
//     innetns([&] {                             // the board's namespace
//         int a = tun6("link0", "fe80::1", &why);
//         int board = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
//         innetns([&] {                         // the host's namespace
//             int b = tun6("link0", "fe80::2", &why);
//             Relay cable(a, b);
//             ... spawn(server); spawnwith(client fe80::2%link0, enterns(board)) ...
//         });
//     });
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <netinet/in.h>

// The argument of SIOCSIFADDR on an IPv6 socket (the kernel's in6_ifreq,
// whose header clashes with the C library's): the address, its prefix length
// and the device's index.
struct in6req {
    in6_addr addr;
    std::uint32_t prefixlen;
    int ifindex;
};
static_assert(sizeof(in6req) == 24, "an IPv6 address request is 24 bytes");

// Makes a TUN device (IFF_TUN | IFF_NO_PI) named name in the calling
// thread's namespace, with duplicate address detection off (its addresses
// are usable at once), up, with the address addr/64. Returns its descriptor
// (non-blocking, close-on-exec), or -1 with the reason in why.
int tun6(const char *name, const char *addr, std::string *why);

// Gives the device dev of the calling thread's namespace the address
// addr/prefixlen; false with the reason in why.
bool addaddr6(const char *dev, const char *addr, std::uint32_t prefixlen, std::string *why);

// Carries datagrams both ways between the TUN devices open on a and b, on a
// thread of its own, until it is destroyed (and at most TCP_WAITMS × 12).
struct Relay {
    Relay(int a, int b);
    ~Relay();
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;
    std::atomic<bool> stop{false};
    std::thread t;
};

// A prepare step for spawnwith: the program runs in the network namespace
// open on ns (a descriptor of /proc/.../ns/net).
std::function<const char *()> enterns(int ns);

// A prepare step for spawnwith: the program cannot make an IPv6 socket
// (socket(AF_INET6, ...) fails with EAFNOSUPPORT, as on a kernel without
// IPv6), by a seccomp filter. Returns why it cannot where this machine's
// system calls are not known to it (i386's socketcall hides the family).
const char *noipv6();
// True when noipv6 works on this machine; otherwise why says why not.
bool noipv6works(std::string *why);

// True when a socket of this namespace listens on TCP port port in the
// table file (/proc/thread-self/net/tcp or tcp6).
bool listens(const char *file, int port);
