// Receive buffers, signals, pacing of the requests and the receive loop.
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
//
// A datagram whose text names addresses is printed only once their names
// are in or given up (names.cpp). That wait (waitnames) is the loop's own
// wait in small: the same mask, the alarm's pacing, the deadline, and the
// datagrams that arrive meanwhile taken and timed at once into a queue of
// their own (held), which is handed over in order after the datagram
// being printed and those taken with it.
//
// A datagram's arrival is the kernel's receive stamp of it (SO_TIMESTAMP,
// on the wall clock), brought to the monotonic clock of the send times by
// an offset between the two clocks (see stamped()): a prober held up after
// the arrival (stopped, a slow console, a wait for names) still times the
// trip, not its own delay. A receive that brings no stamp is timed by the
// clock when it is taken. Every receive asks for the datagram's own length
// (MSG_TRUNC), which a datagram larger than its buffer exceeds.
//
// The run ends in end(), wherever the end was seen: what has been taken
// and what is already queued on the socket (at most the drain bound) is
// handed over first, without waiting, so the summary counts every reply
// that had arrived.
#include "ping.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static std::uint8_t *inpack;   // receive buffers, batch of inpacklen bytes each, allocated once
static int inpacklen;          // the size of one: datalen + 136
static int batch;              // datagrams one receive call takes at most
static sigset_t waitmask;      // the signal mask while waiting: SIGINT and SIGALRM let through
static sigset_t ourmask;       // SIGINT and SIGALRM
static std::int64_t endsat;    // -w: monotonic time (ns) at which the run ends; 0 = no deadline
static int stopping;           // end() is under way: nothing waits any more

constexpr int FINAL_WAIT_NONE = 10; // seconds to wait after the last request when nothing came back
constexpr long FLOOD_WAIT_NS = 10'000'000; // 10 ms
// Datagrams taken per flood pass at most. Flooding this host's own address
// brings two datagrams per request (the request itself and the reply), so a
// pass that took only one would fall behind until the receive buffer
// overflowed and the replies were the ones dropped. The bound keeps an
// incoming flood from holding off the next request and the signals.
constexpr int FLOOD_DRAIN = 64;
// One header, buffer view, source address and room for ancillary data per
// receive buffer, allocated with the buffers: as many as the batch has.
static mmsghdr *msgs;
static iovec *iovs;
// A source address of either family.
union fromaddr {
    sockaddr_in v4;
    sockaddr_in6 v6;
};
static fromaddr *froms;
// Ancillary data per receive buffer: the arrival stamp, first, then the
// hop limit of an IPv6 datagram.
union ctlbuf {
    cmsghdr align;
    std::uint8_t bytes[CMSG_SPACE(sizeof(timeval)) + CMSG_SPACE(sizeof(int))];
};
static ctlbuf *ctls;
static std::size_t ctllen; // the room for it in each
constexpr int RECV_FLAGS = MSG_DONTWAIT | MSG_TRUNC; // never waits; the datagram's own length

// The wall clock minus the monotonic clock, as last read (readoffset()),
// in seconds and microseconds (0 to 999999), and how many stamps more may
// be brought to the monotonic clock with it before it is read again.
static tv32 walloff;
static int offsetuses;
// Read anew after every wait and after this many stamps taken without one.
constexpr int OFFSET_USES = 64;
// The receive buffers of a flood take at most this many bytes, so a flood of
// the largest requests takes its datagrams one call at a time.
constexpr int BATCH_BYTES = 128 * 1024;

// Datagrams that arrived while a line waited for names, in the order they
// came, each with its arrival time: slots of inpacklen bytes, as many as
// HELD_BYTES hold (HELD_MIN at least, FLOOD_DRAIN at most), allocated when
// the first is held. Only a run that may look names up (no -n) has them.
struct Held {
    unsigned len; // the datagram's own length; at most inpacklen bytes of it are held
    fromaddr from;
    int hlim; // the hop limit of an IPv6 datagram, -1 when none came
    Arrival when;
};
constexpr int HELD_BYTES = 256 * 1024;
constexpr int HELD_MIN = 4;
static Held *held;
static std::uint8_t *heldbuf;
static int heldslots;          // 0: no queue, the wait takes nothing
static int heldfirst;          // slot of the oldest
static int nheld;              // slots in use, the one being handed over included

#ifdef PING_COUNT_HANDED
// A test build counts the datagrams the loop hands to pr_pack and prints the
// count on standard error when the run ends; the shipped program has none of it.
static unsigned long handed;
static void sayhanded() { warn("handed to pr_pack: %lu\n", handed); }
#endif

// The receive path below is made for a family given as its template
// argument: the flood's passes are made once for each family, so that no
// pass asks which one it has; AF_UNSPEC makes the form that asks, for
// everything else.
template <int fam> [[gnu::always_inline]] static inline bool six()
{
    return fam == AF_UNSPEC ? targetfamily == AF_INET6 : fam == AF_INET6;
}

// The seam between the families in the loop: one datagram taken (got, of
// its own length len), with its sender, the hop limit that came with it
// (IPv6; -1 otherwise) and its arrival, goes to the reply code of the
// target's family.
template <int fam>
[[gnu::always_inline]] static inline void handover(std::span<const std::uint8_t> got, unsigned len,
                                                   const fromaddr &from, int hlim, const Arrival &when)
{
#ifdef PING_COUNT_HANDED
    ++handed;
#endif
    if (six<fam>())
        pr_pack6(got, len, from.v6, hlim, when);
    else
        pr_pack(got, len, from.v4, when);
}

// Reads the offset between the wall clock and the monotonic clock.
//
// The offset changes only when the wall clock is set (a step: the board
// that boots in 1970 and learns the time, a leap second); both clocks run
// at the same rate, slewing included. A stamp is therefore off only when
// the wall clock was set between its datagram's arrival and the last
// reading: as the offset is read after every wait, that is a step while
// the datagram waited to be taken (the prober stopped or held up), or, in
// a flood that takes its datagrams without waiting, a step among the last
// OFFSET_USES datagrams taken.
[[gnu::noinline]] static void readoffset()
{
    timespec wall, mono;
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    walloff = tv32{static_cast<std::int32_t>(wall.tv_sec), static_cast<std::int32_t>(wall.tv_nsec / 1000)};
    tvsub(walloff, tv32{static_cast<std::int32_t>(mono.tv_sec), static_cast<std::int32_t>(mono.tv_nsec / 1000)});
    offsetuses = OFFSET_USES;
}

// After a wait: the stamps of what it brought are brought to the monotonic
// clock by an offset read from now on.
static void afterwait()
{
    offsetuses = 0;
}

// Without a stamp: the clocks now.
[[gnu::cold, gnu::noinline]] static void wallnow(Arrival &when)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    when.wall = timeval{now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000)};
}

[[gnu::cold, gnu::noinline]] static void unstamped(Arrival &when)
{
    when.at = tripclock();
    wallnow(when);
}

// The hop limit among the ancillary data of an IPv6 receive, -1 when none came.
[[gnu::noinline]] static int hoplimit(const msghdr &m)
{
    for (const cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr *>(&m), const_cast<cmsghdr *>(c))) {
        if (c->cmsg_level != IPPROTO_IPV6 || c->cmsg_type != IPV6_HOPLIMIT || c->cmsg_len < CMSG_LEN(sizeof(int)))
            continue;
        int v;
        std::memcpy(&v, CMSG_DATA(c), sizeof v);
        return v >= 0 && v <= 255 ? v : -1;
    }
    return -1;
}

// The arrival of a datagram from the ancillary data of its receive, where
// the kernel puts the stamp first; and for IPv6 the hop limit (-1 when none
// came).
template <int fam> [[gnu::always_inline]] static inline int stamped(const msghdr &m, Arrival &when)
{
    // The control buffer is ours and holds a whole stamp wherever its
    // header says one lies: only the header is looked at.
    const cmsghdr *c = CMSG_FIRSTHDR(&m);
    if (c && c->cmsg_type == SCM_TIMESTAMP && c->cmsg_level == SOL_SOCKET) {
        timeval tv;
        std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
        when.wall = tv;
        if (--offsetuses < 0)
            readoffset();
        // The wall clock's stamp less the offset, with its one borrow.
        std::int32_t usec = static_cast<std::int32_t>(tv.tv_usec) - walloff.usec;
        std::int32_t sec = static_cast<std::int32_t>(static_cast<std::uint32_t>(tv.tv_sec) -
                                                     static_cast<std::uint32_t>(walloff.sec));
        if (usec < 0) {
            usec += 1000000;
            sec = static_cast<std::int32_t>(static_cast<std::uint32_t>(sec) - 1u);
        }
        when.at = tv32{sec, usec};
    } else
        unstamped(when);
    return six<fam>() ? hoplimit(m) : -1;
}

// The bytes of a datagram of its own length len that a receive buffer holds.
static unsigned kept(unsigned len)
{
    return len < static_cast<unsigned>(inpacklen) ? len : static_cast<unsigned>(inpacklen);
}

// Hands the i-th datagram taken over.
template <int fam> [[gnu::always_inline]] static inline void hand(int i)
{
    Arrival when;
    const int hlim = stamped<fam>(msgs[i].msg_hdr, when);
    const auto at = static_cast<std::size_t>(i) * static_cast<std::size_t>(inpacklen);
    const unsigned len = msgs[i].msg_len;
    handover<fam>(std::span<const std::uint8_t>(inpack + at, kept(len)), len, froms[i], hlim, when);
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

// How many buffers of each bytes fit in bytes, at least lo and at most hi.
// Counted down instead of divided: the board's processor has no divide
// instruction, and the library routine that stands in for one would be
// linked in for these two start-up figures alone.
static int fitting(int bytes, int each, int lo, int hi)
{
    int n = hi;
    while (n > lo && n * each > bytes)
        --n;
    return n;
}

// Receive buffers: batch of them, each datalen + 136 bytes, allocated
// once, with the headers one receive call fills; and the held queue when
// names are looked up.
[[gnu::cold]] void allocbufs()
{
    inpacklen = datalen + 136;
    batch = 1;
    if (options & OPT_FLOOD)
        batch = fitting(BATCH_BYTES, inpacklen, 1, FLOOD_DRAIN);
    // Any reply may carry a route to be named, -R or not.
    if (!(options & OPT_NUMERIC))
        heldslots = fitting(HELD_BYTES, inpacklen, HELD_MIN, FLOOD_DRAIN);
    const auto nb = static_cast<std::size_t>(batch);
    inpack = static_cast<std::uint8_t *>(std::malloc(nb * static_cast<std::size_t>(inpacklen)));
    msgs = static_cast<mmsghdr *>(std::calloc(nb, sizeof *msgs));
    iovs = static_cast<iovec *>(std::calloc(nb, sizeof *iovs));
    froms = static_cast<fromaddr *>(std::calloc(nb, sizeof *froms));
    ctls = static_cast<ctlbuf *>(std::calloc(nb, sizeof *ctls));
    if (!inpack || !msgs || !iovs || !froms || !ctls) {
        die("ping: out of memory.\n");
    }
    for (int i = 0; i < batch; ++i) {
        iovs[i].iov_base = inpack + static_cast<std::size_t>(i) * static_cast<std::size_t>(inpacklen);
        iovs[i].iov_len = static_cast<std::size_t>(inpacklen);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &froms[i];
        msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
        ctllen = sizeof ctls[i].bytes;
        msgs[i].msg_hdr.msg_control = ctls[i].bytes;
        msgs[i].msg_hdr.msg_controllen = ctllen;
    }
}

// SIGINT and SIGALRM blocked, their handlers in, the wait's mask made.
[[gnu::cold]] void catchsignals()
{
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
}

[[noreturn, gnu::cold, gnu::noinline]] static void end();

// Whether a counted run has sent as many requests as its count.
static bool countsent()
{
    return ntransmitted >= npackets && npackets;
}

// Whether every request a counted run may send has gone: without -w, -c
// limits the requests, the preload burst's included; with -w it counts
// the replies alone, and the requests go on until they have come or the
// deadline ends the run. The count is compared first: in a counted run
// that alone decides, pass after pass.
static bool allsent()
{
    return countsent() && !deadline;
}

// Whether the replies a counted run waits for have all come.
static bool allreplied()
{
    return nreceived >= npackets && npackets;
}

// After the last request of a counted run: the final wait, rung by the alarm.
[[gnu::cold, gnu::noinline]] static void lastsent()
{
    lastwait = 1;
    alarm(static_cast<unsigned>(finalwait()));
}

// The preload burst runs with the signals blocked; an interrupt or the
// deadline still ends it. It never sends more requests than the count,
// with -w too: more than the replies waited for would only be lost.
static void burst()
{
    for (int i = 0; i < preload && !countsent(); ++i) {
        collect();
        if (gotint || (endsat && monotonic() >= endsat))
            end();
        pinger();
    }
}

// Every datagram arrives with the kernel's stamp of its arrival; without
// them (a system that refuses the option) it is timed when it is taken.
// (A kernel on which no socket had asked for stamps turns them on a moment
// after this, and stamps what it delivers before then when it is taken.)
static void stamps()
{
    setint(SOL_SOCKET, SO_TIMESTAMP, 1);
}

[[gnu::cold]] void firstrequest()
{
    stamps();
    // The deadline counts from the first request, which goes out now.
    if (deadline)
        endsat = monotonic() + std::int64_t{deadline} * NS_PER_S;

    burst();

    if (!(options & OPT_FLOOD)) {
        if (allsent())
            lastsent();
        else if (countsent())
            alarm(static_cast<unsigned>(interval)); // -w: a burst of the count, then the pacing
        else
            catcher();
    } else
        sigprocmask(SIG_UNBLOCK, &ourmask, nullptr); // a flood's waits are bounded: see floodloop()
}

// Whether a reply to the request sent last has been taken.
static bool answered()
{
    return replied(static_cast<unsigned>(ntransmitted) - 1u);
}

static int paced; // the request sent last went by the alarm: it has had its interval

// -M probe has found what it looked for: the run ends as when its final
// wait runs out, at once.
[[gnu::cold, gnu::noinline]] static void probed()
{
    lastwait = 1;
    raise(SIGALRM); // blocked: taken by the next wait
}

// -O: the request sent last has had no reply by the time the next one goes.
[[gnu::cold, gnu::noinline]] static void noanswer()
{
    if (options & OPT_QUIET)
        return;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    pr_stamp(now);
    std::printf("no answer yet for icmp_seq=%u\n", static_cast<unsigned>(static_cast<std::uint16_t>(ntransmitted - 1)));
    std::fflush(stdout);
}

// The work of the alarm: the next request, then the next alarm, or after the
// last request of a counted run the final wait. The requests of the preload
// burst went at once and are not reported by -O, nor is a request while
// datagrams taken during a wait for names are still to be handed over:
// its reply may be among them.
[[gnu::cold]] void catcher()
{
    if ((options & OPT_OUTSTANDING) && paced && !nheld && !answered())
        noanswer();
    if (prober == PMTU_PROBE && !pmtunext()) {
        probed();
        return;
    }
    pinger();
    paced = 1;
    if (!allsent()) {
        alarm(static_cast<unsigned>(interval));
        return;
    }
    lastsent();
}

// Twice the longest round trip in whole seconds, at least 1 s, and never
// longer than the wait when nothing came back: a peer that echoes a send
// time from long ago must not hold the run for days.
[[gnu::cold]] int finalwait()
{
    if (!nreceived)
        return FINAL_WAIT_NONE;
    const int waittime = tmax / 500;
    return waittime < 1 ? 1 : waittime > FINAL_WAIT_NONE ? FINAL_WAIT_NONE : waittime;
}

// A failed receive is reported, unless it was interrupted or found nothing.
[[gnu::cold]] static void recverror()
{
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
        complain("ping: recvfrom");
}

// One receive call that takes up to n queued datagrams into the buffers,
// without waiting. Returns how many; 0 when none was queued or the call
// failed (reported unless it was interrupted). A single datagram is taken
// with the plain call, which costs the kernel less than a batch of one.
template <int fam> [[gnu::always_inline]] static inline int take(int n)
{
    int got;
    if (n == 1) {
        // The stamp and the hop limit come only with the call that takes
        // ancillary data.
        msgs[0].msg_hdr.msg_namelen = sizeof froms[0];
        msgs[0].msg_hdr.msg_controllen = ctllen;
        const ssize_t cc = recvmsg(s, &msgs[0].msg_hdr, RECV_FLAGS);
        if (cc >= 0)
            msgs[0].msg_len = static_cast<unsigned>(cc);
        got = cc < 0 ? -1 : 1;
    } else {
        got = recvmmsg(s, msgs, static_cast<unsigned>(n), RECV_FLAGS, nullptr);
    }
    if (got < 0) {
        recverror();
        return 0;
    }
    return got;
}

// Hands the n datagrams taken to pr_pack in the order they came.
template <int fam> [[gnu::always_inline]] static inline void handall(int n)
{
    for (int i = 0; i < n; ++i) {
        msgs[i].msg_hdr.msg_namelen = sizeof froms[i]; // for the next call
        hand<fam>(i);
        msgs[i].msg_hdr.msg_controllen = ctllen; // read by hand(): only now for the next call
        if (allreplied())
            finish();
    }
}

// The sender of the IPv4 datagram of cc bytes the plain receive call took:
// the source address of its IP header, which is where the kernel takes the
// address it would hand over (a raw socket's datagram always has its IP
// header).
static void sender4(ssize_t cc)
{
    constexpr std::size_t IPHDR_SRC = 12;
    sockaddr_in &from = froms[0].v4;
    from.sin_family = AF_INET;
    if (cc < 0 || !getaddr(std::span<const std::uint8_t>(inpack, static_cast<std::size_t>(cc)), IPHDR_SRC,
                           from.sin_addr.s_addr))
        from.sin_addr.s_addr = 0;
}

static int drain(int limit);

// A flood's pass takes what came at once after its request went without
// ancillary data and (IPv4) without asking for the sender's address: the
// kernel's copies of those into the program's memory cost the board's core
// more than all the rest of a reply. The source address of an IPv4
// datagram's header is its sender's, and a flood shows no hop limit. Its
// arrival is the clock read just before the take, when that is at most
// FRESH_US after the send time of the last pass's request: whatever is
// queued now came after that request (the last pass took what came before
// it), so the time is less than FRESH_US late, and on this host's own
// address the reply came during the send. Later (the prober was stopped,
// or held up) the datagram is taken with its stamp instead, and so is
// every one under -u and -D, whose figures are to the microsecond.
constexpr std::int32_t FRESH_US = 1000;
static tv32 freshsince; // the send time of the request of the last pass that took at once

// Whether to is at most FRESH_US after from.
static bool soon(tv32 from, tv32 to)
{
    const std::int32_t secs = static_cast<std::int32_t>(static_cast<std::uint32_t>(to.sec) -
                                                        static_cast<std::uint32_t>(from.sec));
    if (secs < 0 || secs > 1)
        return false;
    const std::int32_t us = secs * 1000000 + to.usec - from.usec;
    return us >= 0 && us <= FRESH_US;
}

// After a hold-up: the pass's one datagram taken with its stamp.
[[gnu::noinline]] static int heldup()
{
    return drain(1);
}

// The take of a flood's pass that sent a request, and the handing over of
// what it took (see above); a datagram taken with its stamp after a hold-up
// goes by drain(). Returns how many it took.
template <int fam> [[gnu::always_inline]] static inline int takefresh()
{
    if (options & (OPT_MICRO | OPT_TIMESTAMP))
        return heldup();
    Arrival when;
    when.at = tripclock();
    const tv32 since = freshsince;
    freshsince = senttime();
    if (timing && !soon(since, when.at))
        return heldup();
    ssize_t cc;
    if (!six<fam>()) {
        cc = recv(s, inpack, static_cast<std::size_t>(inpacklen), RECV_FLAGS);
        sender4(cc);
    } else {
        socklen_t fromlen = sizeof froms[0].v6;
        cc = recvfrom(s, inpack, static_cast<std::size_t>(inpacklen), RECV_FLAGS,
                      reinterpret_cast<sockaddr *>(&froms[0].v6), &fromlen);
    }
    if (cc < 0) {
        recverror();
        return 0;
    }
    const auto len = static_cast<unsigned>(cc);
    handover<fam>(std::span<const std::uint8_t>(inpack, kept(len)), len, froms[0], -1, when);
    return 1;
}

// IPv4's, with its reply path compiled as one piece with it, everything it
// calls on the way of one of our Echo Replies inline (the printing stays
// out of line). A flood on this host's own address does this once per
// request.
[[gnu::flatten]] static int takefresh4()
{
    return takefresh<AF_INET>();
}

template <int fam> [[gnu::always_inline]] static inline int fresh()
{
    int took;
    if constexpr (fam == AF_INET)
        took = takefresh4();
    else
        took = takefresh<fam>();
    if (allreplied())
        finish();
    return took;
}

// Takes up to limit queued datagrams, as many per call as the buffers hold,
// and hands them to pr_pack. A call that finds fewer than it could take has
// emptied the queue. Returns how many it took. One copy serves every
// caller: GCC would otherwise make one per constant limit, which the
// board's ping has no room for.
#if __has_cpp_attribute(gnu::noclone)
[[gnu::noclone]]
#endif
static int drain(int limit)
{
    int taken = 0;
    while (taken < limit) {
        const int want = limit - taken < batch ? limit - taken : batch;
        const int got = take<AF_UNSPEC>(want);
        handall<AF_UNSPEC>(got);
        taken += got;
        if (got < want)
            break;
    }
    return taken;
}

// Takes what is queued into the free slots of the held queue, each with its
// arrival time, without waiting.
[[gnu::cold]] static void hold()
{
    // The slots are allocated when the first datagram is to be held, so
    // that a run whose lines never wait keeps none of them; without them
    // the datagrams wait on the socket, as when the slots are full.
    if (!heldbuf) {
        const auto n = static_cast<std::size_t>(heldslots);
        held = static_cast<Held *>(std::calloc(n, sizeof *held));
        heldbuf = static_cast<std::uint8_t *>(std::malloc(n * static_cast<std::size_t>(inpacklen)));
        if (!held || !heldbuf) {
            std::free(held);
            std::free(heldbuf);
            held = nullptr;
            heldbuf = nullptr;
            heldslots = 0;
            return;
        }
    }
    while (nheld < heldslots) {
        const int slot = heldfirst + nheld < heldslots ? heldfirst + nheld : heldfirst + nheld - heldslots;
        Held &h = held[slot];
        iovec iov{heldbuf + static_cast<std::size_t>(slot) * static_cast<std::size_t>(inpacklen),
                  static_cast<std::size_t>(inpacklen)};
        ctlbuf ctl;
        msghdr m{};
        m.msg_name = &h.from;
        m.msg_namelen = sizeof h.from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctl.bytes;
        m.msg_controllen = ctllen;
        const ssize_t cc = recvmsg(s, &m, RECV_FLAGS);
        if (cc < 0) {
            recverror();
            return;
        }
        h.hlim = stamped<AF_UNSPEC>(m, h.when);
        h.len = static_cast<unsigned>(cc);
        ++nheld;
    }
}

// Hands the held datagrams to pr_pack, oldest first; the wait for names of
// one of them may hold more, which follow in turn. A slot stays in use
// until its datagram is done, so no wait overwrites it.
[[gnu::cold, gnu::noinline]] static void handheld()
{
    while (nheld) {
        const Held &h = held[heldfirst];
        const auto at = static_cast<std::size_t>(heldfirst) * static_cast<std::size_t>(inpacklen);
        handover<AF_UNSPEC>(std::span<const std::uint8_t>(heldbuf + at, kept(h.len)), h.len, h.from, h.hlim, h.when);
        heldfirst = heldfirst + 1 < heldslots ? heldfirst + 1 : 0;
        --nheld;
        if (allreplied())
            finish();
    }
}

// Whether the run is to end: an interrupt, the deadline, the final wait run out.
static bool over()
{
    return stopping || gotint || (gotalarm && lastwait) || (endsat && monotonic() >= endsat);
}

// Ends the run: what has been taken is handed over, then what is already
// queued (at most the drain bound, without waiting), then the summary.
[[noreturn, gnu::cold, gnu::noinline]] static void end()
{
    stopping = 1; // from here on no line waits for a name
    handheld();
    drain(FLOOD_DRAIN);
    finish();
}

// The wait for names (see the top of this file and names.cpp). Called from
// pr_pack, before the text of its datagram is printed. It never ends the
// run itself: the line is printed with what is known, and the loop that
// handed the datagram over ends the run.
[[gnu::cold]] void waitnames()
{
    if (namesdue(monotonic()) <= 0) {
        nextline();
        return;
    }
    // A flood lets the signals through at any time; here, as in the paced
    // loop, only the wait does.
    sigset_t was;
    sigprocmask(SIG_BLOCK, &ourmask, &was);
    for (;;) {
        collect();
        if (over())
            break;
        if (gotalarm) {
            gotalarm = 0;
            catcher();
        }
        const std::int64_t now = monotonic();
        std::int64_t left = namesdue(now);
        if (left <= 0 || (heldslots && nheld == heldslots))
            break;
        if (endsat && endsat - now < left)
            left = endsat - now;
        pollfd pfd[2] = {{namesfd(), POLLIN, 0}, {heldslots ? s : -1, POLLIN, 0}};
        const timespec wait = waitof(left);
        if (ppoll(pfd, 2, &wait, &waitmask) <= 0)
            continue;
        if (pfd[0].revents)
            namesseen();
        if (pfd[1].revents) {
            afterwait();
            hold();
        }
    }
    sigprocmask(SIG_SETMASK, &was, nullptr);
    nextline();
}

// The flood's wait of at most 10 ms for a datagram, never past the
// deadline: whether the socket is readable, or has an error pending that
// the receive reports. Out of line: the passes that wait are not the ones
// replies keep busy.
[[gnu::noinline]] static bool floodwait()
{
    pollfd pfd{s, POLLIN, 0};
    timespec wait{0, FLOOD_WAIT_NS};
    if (endsat) {
        const std::int64_t left = endsat - monotonic();
        if (left < FLOOD_WAIT_NS)
            wait = {0, static_cast<long>(left < 0 ? 0 : left)};
    }
    if (ppoll(&pfd, 1, &wait, nullptr) <= 0 || !pfd.revents)
        return false;
    afterwait();
    return true;
}

// The start of every pass: the end of the run when it has come, then the
// next request, or after the last one the start of the final wait.
// Returns whether a request went.
[[gnu::always_inline]] static inline bool startpass()
{
    // gotalarm: the final wait once every request has gone. The two flags
    // are read in one test.
    if ((gotint | gotalarm) || (endsat && monotonic() >= endsat))
        end();
    if (!allsent()) {
        pinger();
        return true;
    }
    if (!lastwait)
        lastsent();
    return false;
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
// With -c (and no -w), once that many requests have gone the passes send
// nothing more and only take what comes, until the count of replies or the
// final wait (the alarm, as in the paced loop) ends the run.
//
// SIGINT and SIGALRM are not blocked here: their handlers raise a flag at
// any point and the flags are looked at before every pass, once what the
// last pass took has been handed over, so an always ready socket cannot
// hold them off and nothing taken is lost. A signal that comes after the
// look and before the wait is seen when the wait ends, at most 10 ms later.
template <int fam> [[noreturn]] static void floodloop()
{
    for (;;) {
        // One datagram a pass, as long as it is the reply to the pass's request.
        bool single = true;
        do {
            // A single datagram, taken by the plain call: at once after the
            // request with no ancillary data (see takefresh()), with its
            // stamp after a wait or in a pass that sent nothing.
            int took = startpass() ? fresh<fam>() : drain(1);
            if (!took && floodwait())
                took = drain(1);
            if (took && !answered()) {
                drain(FLOOD_DRAIN - 1);
                single = false;
            }
            if (nheld)
                handheld();
        } while (single);
        // Batches, until a pass takes the reply to its request alone.
        do {
            startpass();
            int taken = drain(FLOOD_DRAIN);
            if (taken == 0 && floodwait())
                taken = drain(FLOOD_DRAIN);
            single = taken == 1 && answered();
            if (nheld)
                handheld();
        } while (!single);
    }
}

void loop()
{
    if (options & OPT_FLOOD) {
        if (targetfamily == AF_INET6)
            floodloop<AF_INET6>();
        floodloop<AF_INET>();
    }
    // The flags are looked at before every wait: a wait for names may
    // have raised them.
    for (;;) {
        if (over())
            end();
        if (gotalarm) {
            gotalarm = 0;
            catcher();
        }
        pollfd pfd{s, POLLIN, 0};
        timespec wait{};
        timespec *waitp = nullptr;
        // No wait runs past the deadline, the final one after the last
        // request included.
        if (endsat) {
            std::int64_t left = endsat - monotonic();
            left = left < 0 ? 0 : left;
            wait = waitof(left);
            waitp = &wait;
        }
        const int ready = ppoll(&pfd, 1, waitp, &waitmask);
        collect();
        // Readable, or an error is pending that the receive reports.
        if (ready > 0 && pfd.revents) {
            afterwait();
            drain(1);
            if (nheld)
                handheld();
        }
    }
}
