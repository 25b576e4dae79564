// The receive path: a datagram from the socket to pr_pack (pr_pack6).
//
// A datagram is taken without waiting, by the plain call (one), by one
// call that takes as many as the buffers made at start-up hold (a batch),
// or by as many calls as a bound allows (the drain). Every receive asks for
// the datagram's own length (MSG_TRUNC), which a datagram larger than its
// buffer exceeds: pr_pack is given both that length and the bytes kept.
// Its arrival is the kernel's receive stamp of it (SO_TIMESTAMP, on the
// wall clock), brought to the monotonic clock of the send times by an
// offset between the two clocks (see stamped()), so a prober held up after
// the arrival still times the trip, not its own delay; a receive that
// brings no stamp is timed by the clock when it is taken. An IPv6
// datagram brings its hop limit along.
//
// Not here: when to take (the waits, the signals, the pacing and the
// floods are loop.cpp's) and the datagrams held while a line waits for
// names (held.cpp), which are taken and handed over through here.
#include "ping.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/socket.h>
#include <sys/time.h>

static std::uint8_t *inpack;   // receive buffers, batch of inpacklen bytes each, allocated once
int inpacklen;                 // the size of one: datalen + 136
static int batch;              // datagrams one receive call takes at most

// One header, buffer view, source address and room for ancillary data per
// receive buffer, allocated with the buffers: as many as the batch has.
static mmsghdr *msgs;
static iovec *iovs;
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

// The seam between the families: one datagram taken (got, of its own
// length len), with its sender, the hop limit that came with it (IPv6; -1
// otherwise) and its arrival, goes to the reply code of the target's family.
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

#ifdef PING_TEST_SEAMS
long pairstall;
#endif

// A clock as the send times are kept: seconds and microseconds.
static tv32 us(const timespec &t)
{
    return tv32{static_cast<std::int32_t>(t.tv_sec), static_cast<std::int32_t>(static_cast<std::uint32_t>(t.tv_nsec) / 1000u)};
}

// Tries at most this many pairs; a pair whose monotonic reads are at most
// PAIR_NARROW_US apart is taken at once, else the narrowest.
constexpr int PAIR_TRIES = 4;
constexpr std::int32_t PAIR_NARROW_US = 10;

// The wall clock is read between two reads of the monotonic clock and set
// against the middle of the two, so that the offset is off by at most half
// the time the three reads took; a pair that took long (the prober
// preempted between its reads) is read again.
tv32 clockoffset()
{
    tv32 best{};
    std::int32_t bestgap = INT32_MAX;
    for (int i = 0; i < PAIR_TRIES && bestgap > PAIR_NARROW_US; ++i) {
        timespec before, wall, after;
        clock_gettime(CLOCK_MONOTONIC, &before);
        clock_gettime(CLOCK_REALTIME, &wall);
#ifdef PING_TEST_SEAMS
        if (i == 0 && pairstall) {
            const timespec stall{0, pairstall};
            nanosleep(&stall, nullptr);
        }
#endif
        clock_gettime(CLOCK_MONOTONIC, &after);
        tv32 gap = us(after);
        tvsub(gap, us(before));
        // Only a gap below a second is measured; any longer is the widest.
        const std::int32_t g = gap.sec == 0 ? gap.usec : INT32_MAX - 1;
        if (g >= bestgap)
            continue;
        bestgap = g;
        // The middle of the two monotonic reads: before plus half the gap.
        tv32 mid = us(before);
        mid.usec += g < 1000000 ? g / 2 : 0;
        if (mid.usec >= 1000000) {
            mid.usec -= 1000000;
            ++mid.sec;
        }
        best = us(wall);
        tvsub(best, mid);
    }
    return best;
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
// OFFSET_USES datagrams taken. Such an arrival is brought back between the
// send and the take of its datagram (tally()).
[[gnu::noinline]] static void readoffset()
{
    walloff = clockoffset();
    offsetuses = OFFSET_USES;
}

void afterwait()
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

// Hands the i-th datagram taken over, taken when the clock read took.
template <int fam> [[gnu::always_inline]] static inline void hand(int i, tv32 took)
{
    Arrival when;
    when.took = took;
    const int hlim = stamped<fam>(msgs[i].msg_hdr, when);
    const auto at = static_cast<std::size_t>(i) * static_cast<std::size_t>(inpacklen);
    const unsigned len = msgs[i].msg_len;
    handover<fam>(std::span<const std::uint8_t>(inpack + at, kept(len)), len, froms[i], hlim, when);
}

// Counted down instead of divided: the board's processor has no divide
// instruction, and the library routine that stands in for one would be
// linked in for the start-up figures alone.
int fitting(int bytes, int each, int lo, int hi)
{
    int n = hi;
    while (n > lo && n * each > bytes)
        --n;
    return n;
}

// Batch buffers, each datalen + 136 bytes, with the headers one receive
// call fills.
[[gnu::cold]] void allocbufs()
{
    inpacklen = datalen + 136;
    batch = 1;
    if (options & OPT_FLOOD)
        batch = fitting(BATCH_BYTES, inpacklen, 1, FLOOD_DRAIN);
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

// Every datagram arrives with the kernel's stamp of its arrival; without
// them (a system that refuses the option) it is timed when it is taken.
// (A kernel on which no socket had asked for stamps turns them on a moment
// after this, and stamps what it delivers before then when it is taken.)
[[gnu::cold]] void stamps()
{
    setint(SOL_SOCKET, SO_TIMESTAMP, 1);
#ifdef PING_COUNT_HANDED
    std::atexit(sayhanded);
#endif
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
    const tv32 took = n ? tripclock() : tv32{};
    for (int i = 0; i < n; ++i) {
        msgs[i].msg_hdr.msg_namelen = sizeof froms[i]; // for the next call
        hand<fam>(i, took);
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
    // IPv4's sender is read from the IP header, so its receive asks for no
    // address (one call for both families, one import fewer).
    ssize_t cc;
    if (!six<fam>()) {
        cc = recvfrom(s, inpack, static_cast<std::size_t>(inpacklen), RECV_FLAGS, nullptr, nullptr);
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
[[gnu::flatten]] int takefresh4()
{
    return takefresh<AF_INET>();
}

int takefresh6()
{
    return takefresh<AF_INET6>();
}

// One copy serves every caller: GCC would otherwise make one per constant
// limit, which the board's ping has no room for.
#if __has_cpp_attribute(gnu::noclone)
[[gnu::noclone]]
#endif
int drain(int limit)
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

ssize_t takeinto(std::span<std::uint8_t> buf, fromaddr &from, int &hlim, Arrival &when)
{
    iovec iov{buf.data(), buf.size()};
    ctlbuf ctl;
    msghdr m{.msg_name = &from, .msg_namelen = sizeof from, .msg_iov = &iov, .msg_iovlen = 1,
             .msg_control = ctl.bytes, .msg_controllen = ctllen, .msg_flags = 0};
    const ssize_t cc = recvmsg(s, &m, RECV_FLAGS);
    if (cc < 0) {
        recverror();
        return -1;
    }
    when.took = tripclock();
    hlim = stamped<AF_UNSPEC>(m, when);
    return cc;
}

void handtaken(const std::uint8_t *buf, unsigned len, const fromaddr &from, int hlim, const Arrival &when)
{
    handover<AF_UNSPEC>(std::span<const std::uint8_t>(buf, kept(len)), len, from, hlim, when);
}

int replyseq(const std::uint8_t *buf, unsigned len, const fromaddr &from)
{
    const std::span<const std::uint8_t> got(buf, kept(len));
    return six<AF_UNSPEC>() ? echoseq6(got, from.v6) : echoseq(got, len, from.v4);
}
