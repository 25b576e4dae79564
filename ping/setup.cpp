// Start-up: from the parsed command line to the first request, one step
// after the other in the order the run needs them.
#include "ping.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

static char hnamebuf[64]; // official name of a target found by name

constexpr int RCVBUF_SIZE = 49152;

// Raw-socket option of the kernel: a 32-bit mask of the ICMP types to drop
// before they are queued on the socket.
constexpr int ICMP_FILTER = 1;
constexpr int ICMP_ECHOREPLY = 0;

// The record-route IP option: type, length, pointer, nine empty slots, end of list.
constexpr std::uint8_t IPOPT_RR = 7;
constexpr int RR_SLOTS = 9;
constexpr int RR_LEN = 3 + 4 * RR_SLOTS;
constexpr int RR_BLOCK = RR_LEN + 1;
static_assert(RR_BLOCK == 40, "the record-route block fills the 40 bytes of IP option space");

// The target into whereto and hostname: a dotted address as it is, a name
// through the resolver.
static void resolve(const char *target)
{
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
        std::fprintf(stderr, "ping: unknown host %s\n", target);
        std::exit(1);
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
    const char *name = hp->h_name ? hp->h_name : target;
    std::size_t n = strnlen(name, sizeof hnamebuf - 1);
    std::memcpy(hnamebuf, name, n);
    hnamebuf[n] = '\0';
    hostname = hnamebuf;
}

// What the requests carry and the buffers their replies land in.
static void prepare()
{
    if ((options & OPT_FLOOD) && (options & OPT_INTERVAL)) {
        std::fputs("ping: -f and -i incompatible options.\n", stderr);
        std::exit(1);
    }

    if (datalen >= 8)
        timing = 1;

    allocbufs();

    // Default payload: the byte at data offset k is k mod 256, from offset 8 on.
    if (!(options & OPT_PATTERN))
        for (int k = 8; k < datalen; ++k)
            outpack[ICMP_MINLEN + k] = static_cast<std::uint8_t>(k);

    ident = getpid() & 0xFFFF;
}

static void opensocket()
{
    protoent *proto = getprotobyname("icmp");
    if (!proto) {
        std::fputs("ping: unknown protocol icmp.\n", stderr);
        std::exit(1);
    }
    s = socket(AF_INET, SOCK_RAW, proto->p_proto);
    if (s < 0) {
        std::perror("ping: socket");
        std::exit(1);
    }
}

// -I: a dotted IPv4 address is bound as the requests' source address (the
// kernel refuses one that is not this host's); anything else names the
// device the requests leave by. A name that does not fit a device name
// would be cut short by the kernel and could bind another device, so it is
// refused as unknown, as an empty one (which would unbind) is.
static void bindsource(const char *what)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (inet_pton(AF_INET, what, &sin.sin_addr) == 1) {
        if (bind(s, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) < 0) {
            std::fprintf(stderr, "ping: source address %s: %s\n", what, std::strerror(errno));
            std::exit(1);
        }
        return;
    }
    const std::size_t n = strnlen(what, IFNAMSIZ);
    int err = ENODEV;
    if (n > 0 && n < IFNAMSIZ && setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, what, static_cast<socklen_t>(n + 1)) == 0)
        return;
    if (n > 0 && n < IFNAMSIZ)
        err = errno;
    std::fprintf(stderr, "ping: interface %s: %s\n", what, std::strerror(err));
    std::exit(1);
}

static void setoptions()
{
    int on = 1;
    if (options & OPT_SO_DEBUG)
        setsockopt(s, SOL_SOCKET, SO_DEBUG, &on, sizeof on);
    if (options & OPT_DONT_ROUTE)
        setsockopt(s, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on);

    if (source)
        bindsource(source);

    if (sendttl && setsockopt(s, IPPROTO_IP, IP_TTL, &sendttl, sizeof sendttl) < 0) {
        std::perror("ping: ttl");
        std::exit(1);
    }

    if (options & OPT_RECORD_ROUTE) {
        std::uint8_t rspace[RR_BLOCK] = {};
        rspace[0] = IPOPT_RR;
        rspace[1] = RR_LEN;
        rspace[2] = 4; // first free slot, counted from 1 at the type byte
        if (setsockopt(s, IPPROTO_IP, IP_OPTIONS, rspace, sizeof rspace) < 0) {
            std::perror("ping: record route");
            std::exit(1);
        }
    }

    int rcvbuf = RCVBUF_SIZE;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

    // Outside verbose mode nothing but an Echo Reply can change what is
    // printed, so the kernel is asked to drop every other type before it
    // wakes the loop (on this host's own address that is every request
    // too). Without the filter the other types arrive and are ignored.
    if (!(options & OPT_VERBOSE)) {
        std::uint32_t drop = ~(1u << ICMP_ECHOREPLY);
        setsockopt(s, SOL_RAW, ICMP_FILTER, &drop, sizeof drop);
    }
}

static void banner()
{
    if (whereto.sin_family == AF_INET)
        std::printf("PING %s (%s): %d data bytes\n", hostname, inet_ntoa(whereto.sin_addr), datalen);
    else
        std::printf("PING %s: %d data bytes\n", hostname, datalen);
}

void setup(const char *target)
{
    resolve(target);
    prepare();
    opensocket();
    setoptions();
    droppriv(); // nothing from here on needs more than the invoking user may do
    banner();
    catchsignals();
    firstrequest();
}
