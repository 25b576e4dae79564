// Start-up, pacing of the requests and the receive loop.
//
// SIGINT and SIGALRM are blocked from the moment their handlers go in (a
// flood lets them through after its burst: see floodloop()), and let
// through only while the paced loop waits in ppoll. The handlers just raise
// a flag; sending, printing and every update of the prober state happen in
// the main flow, so none of them is ever cut in half by a signal and no
// signal is lost between a check of the flags and the next wait.
//
// A wait that returns because the socket is ready restores the blocked
// mask and leaves a signal that came meanwhile pending, undelivered; with a
// datagram always queued (a stream of foreign ICMP) that is every wait, so
// after each one the loop takes what is pending itself.
//
// Queued datagrams are taken with as few calls as the kernel allows: one
// receive call takes as many as the buffers, allocated at start-up, hold.
#include "ping.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static std::uint8_t *inpack;   // receive buffers, batch of inpacklen bytes each, allocated once
static int inpacklen;          // the size of one: datalen + 136
static int batch;              // datagrams one receive call takes at most
static char hnamebuf[64];      // official name of a target found by name
static sigset_t waitmask;      // the signal mask while waiting: SIGINT and SIGALRM let through
static sigset_t ourmask;       // SIGINT and SIGALRM
static std::int64_t endsat;    // -w: monotonic time (ns) at which the run ends; 0 = no deadline

constexpr int RCVBUF_SIZE = 49152;
constexpr int FINAL_WAIT_NONE = 10; // seconds to wait after the last request when nothing came back
constexpr long FLOOD_WAIT_NS = 10'000'000; // 10 ms
// Datagrams taken per flood pass at most. Flooding this host's own address
// brings two datagrams per request (the request itself and the reply), so a
// pass that took only one would fall behind until the receive buffer
// overflowed and the replies were the ones dropped. The bound keeps an
// incoming flood from holding off the next request and the signals.
constexpr int FLOOD_DRAIN = 64;
// One header, buffer view and source address per receive buffer: as many
// as a flood's batch can have.
static mmsghdr msgs[FLOOD_DRAIN];
static iovec iovs[FLOOD_DRAIN];
static sockaddr_in froms[FLOOD_DRAIN];
// The receive buffers of a flood take at most this many bytes, so a flood of
// the largest requests takes its datagrams one call at a time.
constexpr int BATCH_BYTES = 128 * 1024;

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

constexpr std::int64_t NS_PER_S = 1'000'000'000;

static std::int64_t monotonic()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * NS_PER_S + now.tv_nsec;
}

#ifdef PING_COUNT_HANDED
// A test build counts the datagrams the loop hands to pr_pack and prints the
// count on standard error when the run ends; the shipped program has none of it.
static unsigned long handed;
static void sayhanded() { std::fprintf(stderr, "handed to pr_pack: %lu\n", handed); }
#endif

// Hands the i-th datagram taken to pr_pack.
[[gnu::always_inline]] static inline void hand(int i)
{
#ifdef PING_COUNT_HANDED
    ++handed;
#endif
    // The clock first, so the trip time holds none of the work of pr_pack.
    const tv32 now = tripclock();
    const auto at = static_cast<std::size_t>(i) * static_cast<std::size_t>(inpacklen);
    pr_pack(std::span<const std::uint8_t>(inpack + at, msgs[i].msg_len), froms[i], now);
}

static void onint(int) { gotint = 1; }
static void onalarm(int) { gotalarm = 1; }

// Raises the flags of SIGINT and SIGALRM that are pending, taking them.
static void collect()
{
    const timespec zero{0, 0};
    for (;;) {
        const int sig = sigtimedwait(&ourmask, nullptr, &zero);
        if (sig == SIGINT)
            gotint = 1;
        else if (sig == SIGALRM)
            gotalarm = 1;
        else
            return;
    }
}

static void sethandler(int sig, void (*fn)(int))
{
    struct sigaction sa{};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    // A wait (ppoll) ends on a signal whatever the flags say. In a flood,
    // where the signals come through to the handlers at any point, an
    // interrupted output call is taken up again instead of losing a mark.
    sa.sa_flags = (options & OPT_FLOOD) ? SA_RESTART : 0;
    sigaction(sig, &sa, nullptr);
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

// Resolves the target and makes everything ready for the first request:
// receive buffer, default payload, the raw socket with its options, the
// banner, the signal handlers; then sends the preload burst and, in normal
// mode, the first paced request.
void setup(const char *target)
{
    std::memset(&whereto, 0, sizeof whereto);
    whereto.sin_family = AF_INET;
    in_addr_t addr = inet_addr(target);
    if (addr != INADDR_NONE) {
        whereto.sin_addr.s_addr = addr;
        hostname = target;
    } else {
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

    if ((options & OPT_FLOOD) && (options & OPT_INTERVAL)) {
        std::fputs("ping: -f and -i incompatible options.\n", stderr);
        std::exit(1);
    }

    if (datalen >= 8)
        timing = 1;

    inpacklen = datalen + 136;
    batch = 1;
    if (options & OPT_FLOOD) {
        batch = BATCH_BYTES / inpacklen;
        batch = batch < 1 ? 1 : batch > FLOOD_DRAIN ? FLOOD_DRAIN : batch;
    }
    const auto nb = static_cast<std::size_t>(batch);
    inpack = static_cast<std::uint8_t *>(std::malloc(nb * static_cast<std::size_t>(inpacklen)));
    if (!inpack) {
        std::fputs("ping: out of memory.\n", stderr);
        std::exit(1);
    }

    // Default payload: the byte at data offset k is k mod 256, from offset 8 on.
    if (!(options & OPT_PATTERN))
        for (int k = 8; k < datalen; ++k)
            outpack[ICMP_MINLEN + k] = static_cast<std::uint8_t>(k);

    ident = getpid() & 0xFFFF;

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

    for (int i = 0; i < batch; ++i) {
        iovs[i].iov_base = inpack + static_cast<std::size_t>(i) * static_cast<std::size_t>(inpacklen);
        iovs[i].iov_len = static_cast<std::size_t>(inpacklen);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &froms[i];
        msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
    }

    // Nothing from here on needs more than the invoking user may do.
    droppriv();

    if (whereto.sin_family == AF_INET)
        std::printf("PING %s (%s): %d data bytes\n", hostname, inet_ntoa(whereto.sin_addr), datalen);
    else
        std::printf("PING %s: %d data bytes\n", hostname, datalen);

    sigemptyset(&ourmask);
    sigaddset(&ourmask, SIGINT);
    sigaddset(&ourmask, SIGALRM);
    sigprocmask(SIG_BLOCK, &ourmask, &waitmask);
    sigdelset(&waitmask, SIGINT);
    sigdelset(&waitmask, SIGALRM);
    sethandler(SIGINT, onint);
    sethandler(SIGALRM, onalarm);
#ifdef PING_COUNT_HANDED
    std::atexit(sayhanded);
#endif

    // The deadline counts from the first request, which goes out now.
    if (deadline)
        endsat = monotonic() + std::int64_t{deadline} * NS_PER_S;

    // The burst runs with the signals blocked; an interrupt still ends it.
    for (int i = 0; i < preload; ++i) {
        collect();
        if (gotint)
            finish();
        pinger();
    }

    if (!(options & OPT_FLOOD))
        catcher();
    else
        sigprocmask(SIG_UNBLOCK, &ourmask, nullptr); // a flood's waits are bounded: see floodloop()
}

// The work of the alarm: the next request, then the next alarm, or after the
// last request of a counted run the final wait.
void catcher()
{
    pinger();
    if (npackets == 0 || ntransmitted < npackets) {
        alarm(static_cast<unsigned>(interval));
        return;
    }
    lastwait = 1;
    alarm(static_cast<unsigned>(finalwait()));
}

// Twice the longest round trip in whole seconds, at least 1 s, and never
// longer than the wait when nothing came back: a peer that echoes a send
// time from long ago must not hold the run for days.
int finalwait()
{
    if (!nreceived)
        return FINAL_WAIT_NONE;
    const int waittime = tmax / 500;
    return waittime < 1 ? 1 : waittime > FINAL_WAIT_NONE ? FINAL_WAIT_NONE : waittime;
}

// One receive call that takes up to n queued datagrams into the buffers,
// without waiting. Returns how many; 0 when none was queued or the call
// failed (reported unless it was interrupted). A single datagram is taken
// with the plain call, which costs the kernel less than a batch of one.
[[gnu::always_inline]] static inline int take(int n)
{
    int got;
    if (n == 1) {
        socklen_t fromlen = sizeof froms[0];
        const ssize_t cc = recvfrom(s, inpack, static_cast<std::size_t>(inpacklen), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr *>(&froms[0]), &fromlen);
        if (cc >= 0)
            msgs[0].msg_len = static_cast<unsigned>(cc);
        got = cc < 0 ? -1 : 1;
    } else {
        got = recvmmsg(s, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    }
    if (got < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            std::perror("ping: recvfrom");
        return 0;
    }
    return got;
}

// Hands the n datagrams taken to pr_pack in the order they came.
[[gnu::always_inline]] static inline void handall(int n)
{
    for (int i = 0; i < n; ++i) {
        msgs[i].msg_hdr.msg_namelen = sizeof froms[i]; // for the next call
        hand(i);
        if (npackets && nreceived >= npackets)
            finish();
    }
}

// Hands the one datagram the plain receive call took to pr_pack.
[[gnu::always_inline]] static inline void handone()
{
    hand(0);
    if (npackets && nreceived >= npackets)
        finish();
}

// Takes up to limit queued datagrams, as many per call as the buffers hold,
// and hands them to pr_pack. A call that finds fewer than it could take has
// emptied the queue. Returns how many it took.
static int drain(int limit)
{
    int taken = 0;
    while (taken < limit) {
        const int want = limit - taken < batch ? limit - taken : batch;
        const int got = take(want);
        handall(got);
        taken += got;
        if (got < want)
            break;
    }
    return taken;
}

// Whether a reply to the request sent last has been taken: its entry in
// the duplicate table, cleared when the request went, is set.
static bool answered()
{
    const unsigned entry = (static_cast<unsigned>(ntransmitted) - 1u) % mx_dup_ck;
    return (rcvd_tbl[entry / 8] >> (entry % 8)) & 1u;
}

// The flood: a request, then what is queued, else a wait of at most 10 ms
// for it. When replies come back as fast as requests go (this host's own
// address) a pass is two system calls: the send and one receive.
//
// A pass whose one datagram was the reply to its own request has left
// nothing behind it in the queue that came before that reply, so the next
// pass takes a single datagram. Otherwise (a datagram that is not that
// reply, several in the last pass) a pass takes a batch and goes on while
// the batches come full, up to the drain bound.
//
// SIGINT and SIGALRM are not blocked here: their handlers raise a flag at
// any point and the flags are looked at after every pass, so an always
// ready socket cannot hold them off. A signal that comes after the look
// and before the wait is seen when the wait ends, at most 10 ms later.
[[noreturn]] static void floodloop()
{
    const int first = batch < FLOOD_DRAIN ? batch : FLOOD_DRAIN;
    bool single = true; // the last pass took one datagram: the reply to its request
    for (;;) {
        pinger();
        const int want = single ? 1 : first;
        int got = take(want);
        if (got == 0) {
            pollfd pfd{s, POLLIN, 0};
            timespec wait{0, FLOOD_WAIT_NS};
            // No wait runs past the deadline.
            if (endsat) {
                const std::int64_t left = endsat - monotonic();
                if (left <= 0)
                    finish();
                if (left < FLOOD_WAIT_NS)
                    wait = {0, static_cast<long>(left)};
            }
            // Readable, or an error is pending that the receive reports.
            if (ppoll(&pfd, 1, &wait, nullptr) > 0 && pfd.revents)
                got = take(want);
        }
        if (gotint || (endsat && monotonic() >= endsat))
            finish();
        if (single) {
            if (got == 1) {
                handone();
                if (!answered()) {
                    drain(FLOOD_DRAIN - 1);
                    single = false;
                }
            }
        } else if (got > 0) {
            handall(got);
            const int taken = got == first ? got + drain(FLOOD_DRAIN - got) : got;
            single = taken == 1 && answered();
        }
    }
}

void loop()
{
    if (options & OPT_FLOOD)
        floodloop();
    for (;;) {
        pollfd pfd{s, POLLIN, 0};
        timespec wait{};
        timespec *waitp = nullptr;
        // No wait runs past the deadline, the final one after the last
        // request included.
        if (endsat) {
            const std::int64_t left = endsat - monotonic();
            if (left <= 0)
                finish();
            wait = {static_cast<time_t>(left / NS_PER_S), static_cast<long>(left % NS_PER_S)};
            waitp = &wait;
        }
        const int ready = ppoll(&pfd, 1, waitp, &waitmask);
        collect();

        if (gotint || (endsat && monotonic() >= endsat))
            finish();
        if (gotalarm) {
            gotalarm = 0;
            if (lastwait)
                finish();
            catcher();
        }
        // Readable, or an error is pending that the receive reports.
        if (ready <= 0 || pfd.revents == 0)
            continue;

        drain(1);
    }
}
