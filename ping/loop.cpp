// The loop: signals, the pacing of the requests, the flood and the end of
// the run. It decides when to send, when to wait and when to take what
// came; how a datagram is taken and timed is the receive path's
// (receive.cpp), and the wait of a line for names is held.cpp's.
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
// The run ends in end(), wherever the end was seen: what has been taken
// and what is already queued on the socket (at most the drain bound) is
// handed over first, without waiting, so the summary counts every reply
// that had arrived.
#include "ping.h"

#include <cstdio>
#include <ctime>

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

sigset_t waitmask;             // the signal mask while waiting: SIGINT and SIGALRM let through
sigset_t ourmask;              // SIGINT and SIGALRM
std::int64_t endsat;           // -w: monotonic time (ns) at which the run ends; 0 = no deadline
static int stopping;           // end() is under way: nothing waits any more

constexpr int FINAL_WAIT_NONE = 10; // seconds to wait after the last request when nothing came back
constexpr long FLOOD_WAIT_NS = 10'000'000; // 10 ms

static void onint(int) { gotint = 1; }
static void onalarm(int) { gotalarm = 1; }

// Raises the flags of SIGINT and SIGALRM that are pending, taking them.
void collect()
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

// The alarm after wait, then every every (once when it is 0). Its own
// timer paces the requests, so a late wake-up makes no request later than
// its due time (nor the ones after it).
static void arm(const timeval &wait, const timeval &every)
{
    const itimerval t{every, wait};
    setitimer(ITIMER_REAL, &t, nullptr);
}

static int ticking; // the alarm rings at every interval

// The pacing: the alarm every interval from now on.
static void pace()
{
    ticking = 1;
    arm(interval, interval);
}

// After the last request of a counted run: the final wait, rung by the
// alarm: -W's, or as finalwait() makes it.
[[gnu::cold, gnu::noinline]] static void lastsent()
{
    lastwait = 1;
    arm(given(timeout) ? timeout : timeval{finalwait(), 0}, timeval{});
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
            pace(); // -w: a burst of the count, then the pacing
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
// -O with -W: when the request sent last has waited -W (monotonic ns; 0
// when it has been reported, or needs no report).
static std::int64_t overdue;

// -M probe has found what it looked for: the run ends as when its final
// wait runs out, at once.
[[gnu::cold, gnu::noinline]] static void probed()
{
    lastwait = 1;
    raise(SIGALRM); // blocked: taken by the next wait
}

// -O: the request sent last has had no reply by the time the next one goes,
// or by the time it has waited -W.
[[gnu::cold, gnu::noinline]] static void noanswer()
{
    overdue = 0;
    if (options & OPT_QUIET)
        return;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    pr_stamp(now);
    std::printf("no answer yet for icmp_seq=%u\n", static_cast<unsigned>(static_cast<std::uint16_t>(ntransmitted - 1)));
}

// Whether the replies a counted run under -w waits for are all in hand:
// counted, or held while a line waits for its names.
static bool allinhand()
{
    return deadline && npackets && nreceived + heldreplies() >= npackets;
}

// The work of the alarm: the next request, then the next alarm, or after the
// last request of a counted run the final wait. Where what has come decides
// (-O, the count of replies under -w), what is queued is taken first. No
// request goes once the count of replies is in hand; the alarm looks again,
// should one of those held not count after all. The requests of the
// preload burst went at once and are not reported by -O, nor is one whose
// reply is held.
[[gnu::cold]] void catcher()
{
    const bool ask = (options & OPT_OUTSTANDING) && paced && overdue && !answered();
    if (ask || (deadline && npackets))
        takequeued();
    if (allinhand())
        return; // the alarm rings again an interval on
    if (ask && !answered() && !heldreply(static_cast<unsigned>(ntransmitted) - 1u))
        noanswer();
    if (prober == PMTU_PROBE && !pmtunext()) {
        probed();
        return;
    }
    pinger();
    paced = 1;
    overdue = monotonic() + nsof(timeout);
    if (allsent())
        lastsent();
    else if (!ticking)
        pace();
}

// Twice the longest round trip in whole seconds, at least 1 s, and never
// longer than the wait when nothing came back: a peer that echoes a send
// time from long ago must not hold the run for days.
[[gnu::cold]] int finalwait()
{
    if (!nreceived)
        return FINAL_WAIT_NONE;
    // Compared before it is divided: a trip of days leaves 32 bits.
    if (tmax >= std::int64_t{FINAL_WAIT_NONE} * 500)
        return FINAL_WAIT_NONE;
    return tmax < 1000 ? 1 : static_cast<int>(tmax) / 500;
}

// Whether the run is to end: an interrupt, the deadline, the final wait run out.
bool over()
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

// The take of a pass that sent a request (receive.cpp), and the end of a
// counted run when it brought the last reply.
template <int fam> [[gnu::always_inline]] static inline int fresh()
{
    int took;
    if constexpr (fam == AF_INET)
        took = takefresh4();
    else
        took = takefresh6();
    if (allreplied())
        finish();
    return took;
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

// The paced loop: a wait until the alarm, a datagram or a deadline, then
// what it brought. Out of line and optimised for size, as the work of the
// alarm is: it runs once a wait.
[[noreturn, gnu::cold, gnu::noinline]] static void pacedloop()
{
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
        // request included, nor with -O and -W past the time the request
        // sent last has waited -W (not the last of a counted run, whose
        // final wait is that long).
        const bool watch = (options & OPT_OUTSTANDING) && given(timeout) && paced && overdue && !lastwait;
        const std::int64_t due = watch && (!endsat || overdue < endsat) ? overdue : endsat;
        if (due) {
            std::int64_t left = due - monotonic();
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
        // What came is taken before the request is reported.
        if (watch && monotonic() >= overdue) {
            takequeued();
            if (answered() || heldreply(static_cast<unsigned>(ntransmitted) - 1u))
                overdue = 0;
            else
                noanswer();
        }
    }
}

void loop()
{
    if (options & OPT_FLOOD) {
        if (targetfamily == AF_INET6)
            floodloop<AF_INET6>();
        floodloop<AF_INET>();
    }
    pacedloop();
}
