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

// Keeps the program spawnwith starts from making an IPv6 socket
// (socket(AF_INET6, ...) fails with EAFNOSUPPORT, as on a kernel without
// IPv6), by a seccomp filter; every other socket is made as usual:
//
//     NoIPv6 refuse;
//     Child server = spawnwith({SERVER_BIN}, refuse.prepare());
//     ASSERT_TRUE(refuse.watch(&why)) << why;
//
// Where the family is an argument of the socket call itself, the filter
// refuses it alone. i386's C library makes its sockets through socketcall,
// whose arguments lie in the program's memory, out of a filter's sight:
// there the filter hands each socketcall(SYS_SOCKET, ...) to this process
// (a seccomp listener, sent over a socket pair), where a thread started by
// watch reads the family from the program's memory and answers.
struct NoIPv6 {
    NoIPv6();
    ~NoIPv6();
    NoIPv6(const NoIPv6 &) = delete;
    NoIPv6 &operator=(const NoIPv6 &) = delete;
    // True when this machine's system calls are known to the filter;
    // otherwise why says why not.
    static bool works(std::string *why);
    // The prepare step: installs the filter (in the child, before the exec).
    std::function<const char *()> prepare();
    // After spawnwith: takes the child's listener and answers its calls
    // until destroyed (at most TCP_WAITMS × 12); false, with why, when no
    // listener came. Where no listener is needed, true at once.
    bool watch(std::string *why);
    int ends[2] = {-1, -1}; // the socket pair: [0] here, [1] the child's
    std::atomic<bool> stop{false};
    std::thread t;
};

// True when a socket of this namespace listens on TCP port port in the
// table file (/proc/thread-self/net/tcp or tcp6).
bool listens(const char *file, int port);
