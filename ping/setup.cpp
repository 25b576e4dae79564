// Start-up: from the parsed command line to the first request, one step
// after the other in the order the run needs them, IPv4's own steps here
// and IPv6's in setup6.cpp. The refusals both families share, and their
// texts, are in refuse.cpp; the receive buffers are made in receive.cpp.
#include "ping.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

// What the two families differ in at start-up that is only a value.
struct Family {
    int af;               // the socket's address family
    const char *protocol; // the protocol's name in the protocol database
    int number;           // its standard number, for a system without the database
    std::uint8_t echo;    // the ICMP type of an Echo Request
    int level;            // the socket option level of the hop limits
    int unicast;          // the time to live / hop limit of unicast requests
    int multicast;        // and of multicast ones
};
constexpr Family INET{AF_INET, "icmp", IPPROTO_ICMP, 8, IPPROTO_IP, IP_TTL, IP_MULTICAST_TTL};
constexpr Family INET6{AF_INET6, "ipv6-icmp", IPPROTO_ICMPV6, 128, IPPROTO_IPV6, IPV6_UNICAST_HOPS,
                       IPV6_MULTICAST_HOPS};
static const Family *fam = &INET; // the target's

constexpr int RCVBUF_SIZE = 49152;

// Raw-socket option of the kernel: a 32-bit mask of the ICMP types to drop
// before they are queued on the socket.
constexpr int ICMP_FILTER = 1;
constexpr int ICMP_ECHOREPLY = 0;
constexpr int ICMP_UNREACH = 3;

// The record-route IP option: type, length, pointer, nine empty slots, end of list.
constexpr std::uint8_t IPOPT_RR = 7;
constexpr int RR_SLOTS = 9;
constexpr int RR_LEN = 3 + 4 * RR_SLOTS;
constexpr int RR_BLOCK = RR_LEN + 1;
static_assert(RR_BLOCK == 40, "the record-route block fills the 40 bytes of IP option space");

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that
// no socket becomes standard output and nothing is written into one.
void openstd()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one.
        if (open("/dev/null", O_RDWR) != fd) {
            fatal("ping: /dev/null");
        }
    }
}

int protocol(const char *name, int standard)
{
    const protoent *proto = getprotobyname(name);
    return proto ? proto->p_proto : standard;
}

// Whether the kernel takes addr for a broadcast address: the limited one,
// or one its routes say is broadcast (a subnet's broadcast address on any
// device, a point-to-point one included), to which a socket without
// SO_BROADCAST may not send.
static bool broadcast(in_addr addr)
{
    if (addr.s_addr == INADDR_BROADCAST)
        return true;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(9); // any port: a connect sends nothing
    sin.sin_addr = addr;
    const bool refused = connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) < 0 && errno == EACCES;
    close(fd);
    return refused;
}

// The target into whereto (or whereto6) and hostname: an address as it is,
// a name through the resolver. An IPv6 literal, or any name with -6, is an
// IPv6 target (an IPv4-mapped one the IPv4 host); a name without -4 or -6
// is one only when it has no IPv4 address.
static void resolve(const char *target)
{
    // A host is one word: the address parser and the resolver would take
    // "127.0.0.1 aaaa" for the address before the blank.
    for (const char *p = target; *p; ++p)
        if (*p == ' ' || (*p >= '\t' && *p <= '\r'))
            unknownhost(target);
    if (resolve6(target, askfamily == AF_INET6)) {
        fam = targetfamily == AF_INET6 ? &INET6 : &INET;
        return;
    }
    if (askfamily == AF_INET6)
        unknownhost(target);
    std::memset(&whereto, 0, sizeof whereto);
    whereto.sin_family = AF_INET;
    in_addr_t addr = inet_addr(target);
    if (addr != INADDR_NONE) {
        whereto.sin_addr.s_addr = addr;
        hostname = target;
        return;
    }
    hostent *hp = gethostbyname(target);
    if (!hp) {
        if (askfamily == 0 && resolve6(target, true)) {
            fam = targetfamily == AF_INET6 ? &INET6 : &INET;
            return;
        }
        unknownhost(target);
    }
    whereto.sin_family = static_cast<sa_family_t>(hp->h_addrtype);
    // Only an IPv4 answer has an address that fits the field; any other
    // leaves it zero.
    if (hp->h_addrtype == AF_INET && hp->h_addr_list && hp->h_addr_list[0] && hp->h_length > 0) {
        std::size_t n = static_cast<std::size_t>(hp->h_length);
        if (n > sizeof whereto.sin_addr)
            n = sizeof whereto.sin_addr;
        std::memcpy(&whereto.sin_addr, hp->h_addr_list[0], n);
    }
    keepname(hp->h_name ? hp->h_name : target);
}

// What the requests carry and the buffers their replies land in.
static void prepare()
{
    if ((options & OPT_FLOOD) && (options & OPT_INTERVAL)) {
        die("ping: -f and -i incompatible options.\n");
    }

    if (datalen >= 8)
        timing = 1;

    allocbufs();
    sizeheld();

    // Default payload: the byte at data offset k is k mod 256, from offset 8 on.
    if (!(options & OPT_PATTERN))
        for (int k = 8; k < datalen; ++k)
            outpack[ICMP_MINLEN + k] = static_cast<std::uint8_t>(k);

    echotype = fam->echo;
    ident = getpid() & 0xFFFF;
}

// Without -b a broadcast target is refused: every request would be.
static void checktarget()
{
    if (targetfamily == AF_INET6)
        return checktarget6();
    if (whereto.sin_family != AF_INET || (options & OPT_BROADCAST) || !broadcast(whereto.sin_addr))
        return;
    die("ping: %s is a broadcast address; use -b to ping it.\n", numeric(whereto.sin_addr));
}

// The raw socket, opened with the one privilege it takes. From here on no
// process of the invoking user may trace this one or take its descriptors.
static void opensocket()
{
    const int proto = protocol(fam->protocol, fam->number);
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) < 0) {
        fatal("ping: prctl");
    }
    raisepriv();
    s = socket(fam->af, SOCK_RAW, proto);
    const int err = errno;
    lowerpriv();
    if (s < 0) {
        errno = err;
        fatal("ping: socket");
    }
}

// The name of a device that has addr and is down, when no device that is
// up has it too; null otherwise (or when the devices cannot be listed).
static const char *downdevice(in_addr addr, const ifaddrs *list)
{
    const char *down = nullptr;
    for (const ifaddrs *i = list; i; i = i->ifa_next) {
        if (!hasaddress(i, AF_INET, &addr))
            continue;
        if (i->ifa_flags & IFF_UP)
            return nullptr;
        down = i->ifa_name;
    }
    return down;
}

// -I address: bound as the requests' source address. Only a unicast
// address of this host is one: the kernel would also bind a broadcast or
// multicast address, send from the device's own address instead, and
// every reply would go by. The address of a device that is down names
// that device as down, as -I with its name does.
static void bindaddress(const char *what, in_addr addr)
{
    int err = EADDRNOTAVAIL;
    if (!IN_MULTICAST(ntohl(addr.s_addr)) && !broadcast(addr)) {
        ifaddrs *list;
        if (getifaddrs(&list) == 0) {
            if (const char *device = downdevice(addr, list))
                badinterface(device, ENETDOWN);
            freeifaddrs(list);
        }
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr = addr;
        if (bind(s, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0)
            return;
        err = errno;
    }
    badsource(what, err);
}

// -I interface: the device the requests leave by, whatever the routes say;
// one that is down is refused, as every request would be. A name that
// does not fit a device name would be cut short by the kernel and could
// bind another device, so it is refused as unknown, as an empty one
// (which would unbind) is.
static void binddevice(const char *what)
{
    const std::size_t n = std::min(std::strlen(what), std::size_t{IFNAMSIZ});
    int err = ENODEV;
    if (n > 0 && n < IFNAMSIZ) {
        raisepriv();
        const int r = setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, what, static_cast<socklen_t>(n + 1));
        err = errno;
        lowerpriv();
        if (r == 0) {
            ifreq ifr{};
            std::memcpy(ifr.ifr_name, what, n);
            if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && !(ifr.ifr_flags & IFF_UP))
                badinterface(what, ENETDOWN);
            return;
        }
    }
    badinterface(what, err);
}

// -I: an address is a source address, of the target's family; anything
// else names a device.
static void bindsource(const char *what)
{
    in_addr addr;
    sockaddr_in6 addr6;
    bool four = inet_pton(AF_INET, what, &addr) == 1;
    const bool six = !four && literal6(what, addr6);
    // An IPv4-mapped address is the IPv4 address.
    if (six && IN6_IS_ADDR_V4MAPPED(&addr6.sin6_addr)) {
        std::memcpy(&addr, addr6.sin6_addr.s6_addr + 12, sizeof addr);
        four = true;
    }
    if (four) {
        if (targetfamily != AF_INET)
            badsource(what, EAFNOSUPPORT);
        bindaddress(what, addr);
    } else if (six) {
        if (targetfamily != AF_INET6)
            badsource(what, EAFNOSUPPORT);
        bindaddress6(what, addr6);
    } else {
        binddevice(what);
    }
}

// Everything but the device binding is set with the invoking user's own
// rights: -d (SO_DEBUG, which takes CAP_NET_ADMIN) does for a user what it
// would do on a socket of their own, nothing.
static void setoptions()
{
    if (options & OPT_SO_DEBUG)
        setint(SOL_SOCKET, SO_DEBUG, 1);
    if (options & OPT_DONT_ROUTE)
        setint(SOL_SOCKET, SO_DONTROUTE, 1);
    if (options & OPT_BROADCAST)
        setint(SOL_SOCKET, SO_BROADCAST, 1);

    if (source)
        bindsource(source);

    // Multicast requests leave with a time to live of their own.
    if (sendttl && (setint(fam->level, fam->unicast, sendttl) < 0 || setint(fam->level, fam->multicast, sendttl) < 0)) {
        fatal("ping: ttl");
    }

    if (options & OPT_RECORD_ROUTE) {
        std::uint8_t rspace[RR_BLOCK] = {};
        rspace[0] = IPOPT_RR;
        rspace[1] = RR_LEN;
        rspace[2] = 4; // first free slot, counted from 1 at the type byte
        if (setsockopt(s, IPPROTO_IP, IP_OPTIONS, rspace, sizeof rspace) < 0) {
            fatal("ping: record route");
        }
    }

    setint(SOL_SOCKET, SO_RCVBUF, RCVBUF_SIZE);

    if (targetfamily == AF_INET6)
        return setoptions6();
    // -M: do and probe set Don't Fragment (probe past what the kernel has
    // learnt of the path, up to the device's MTU), dont clears it; want
    // leaves the system's rule.
    constexpr int rule[] = {-1, IP_PMTUDISC_DO, IP_PMTUDISC_DONT, IP_PMTUDISC_PROBE};
    if (prober != PMTU_WANT && setint(IPPROTO_IP, IP_MTU_DISCOVER, rule[prober]) < 0)
        dontfragfailed();
    // Outside verbose mode nothing but an Echo Reply can change what is
    // printed, so the kernel is asked to drop every other type before it
    // wakes the loop (on this host's own address that is every request
    // too). Without the filter the other types arrive and are ignored.
    // The probe reads the Fragmentation Needed of Destination Unreachable.
    if (!(options & OPT_VERBOSE)) {
        std::uint32_t drop = ~(1u << ICMP_ECHOREPLY);
        if (prober == PMTU_PROBE)
            drop &= ~(1u << ICMP_UNREACH);
        setint(SOL_RAW, ICMP_FILTER, static_cast<int>(drop)); // the filter: a 32-bit mask
    }
}

static void banner()
{
    const char *addr = targetfamily == AF_INET6          ? numeric6(whereto6)
                       : whereto.sin_family == AF_INET ? numeric(whereto.sin_addr)
                                                       : nullptr;
    if (addr)
        std::printf("PING %s (%s): %d data bytes\n", hostname, addr, datalen);
    else
        std::printf("PING %s: %d data bytes\n", hostname, datalen);
}

[[gnu::noinline]] void setup(const char *target)
{
    resolve(target);
    checktarget();
    pmtuopen();
    prepare();
    opensocket();
    setoptions();
    droppriv(); // nothing from here on needs more than the invoking user may do
    banner();
    catchsignals();
    firstrequest();
}
