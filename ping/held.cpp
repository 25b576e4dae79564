// The wait for names, and the datagrams held meanwhile.
//
// A datagram whose text names addresses is printed only once their names
// are in or given up (names.cpp). That wait (waitnames) is the loop's own
// wait in small: the same signal mask, the alarm's pacing, the deadline
// (loop.cpp's), and the datagrams that arrive meanwhile taken and timed at
// once, through the receive path, into a queue of their own (held), which
// is handed over in order after the datagram being printed and those taken
// with it.
//
// Not here: the lookups and their cache (names.cpp), how a datagram is
// taken and timed (receive.cpp).
#include "ping.h"

#include <cstdlib>

#include <poll.h>

// Datagrams that arrived while a line waited for names, in the order they
// came, each with its arrival time: slots of inpacklen bytes, as many as
// HELD_BYTES hold (HELD_MIN at least, FLOOD_DRAIN at most), allocated when
// the first is held. Only a run that may look names up (no -n) has them.
struct Held {
    unsigned len; // the datagram's own length; at most inpacklen bytes of it are held
    fromaddr from;
    int hlim; // the hop limit of an IPv6 datagram, -1 when none came
    int seq;  // the sequence number when it is one of our replies, else -1
    Arrival when;
};
constexpr int HELD_BYTES = 256 * 1024;
constexpr int HELD_MIN = 4;
static Held *held;
static std::uint8_t *heldbuf;
static int heldslots;          // 0: no queue, the wait takes nothing
static int heldfirst;          // slot of the oldest
int nheld;                     // slots in use, the one being handed over included
static int waiting;            // a line is waiting for its names: what comes is held

[[gnu::cold]] void sizeheld()
{
    // Any reply may carry a route to be named, -R or not.
    if (!(options & OPT_NUMERIC))
        heldslots = fitting(HELD_BYTES, inpacklen, HELD_MIN, FLOOD_DRAIN);
}

// The slot of the held datagram i places after the oldest.
static int slotof(int i)
{
    return heldfirst + i < heldslots ? heldfirst + i : heldfirst + i - heldslots;
}

// Takes what is queued into the free slots of the held queue, each with its
// arrival time, without waiting.
[[gnu::cold]] static void hold()
{
    if (!heldslots)
        return;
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
        const int slot = slotof(nheld);
        Held &h = held[slot];
        const ssize_t cc = takeinto(std::span<std::uint8_t>(heldbuf + static_cast<std::size_t>(slot) *
                                                                          static_cast<std::size_t>(inpacklen),
                                                            static_cast<std::size_t>(inpacklen)),
                                    h.from, h.hlim, h.when);
        if (cc < 0)
            return;
        h.len = static_cast<unsigned>(cc);
        h.seq = replyseq(heldbuf + static_cast<std::size_t>(slot) * static_cast<std::size_t>(inpacklen), h.len, h.from);
        ++nheld;
    }
}

bool heldreply(unsigned seq)
{
    for (int i = 0; i < nheld; ++i)
        if (held[slotof(i)].seq == static_cast<int>(static_cast<std::uint16_t>(seq)))
            return true;
    return false;
}

int heldreplies()
{
    int n = 0;
    for (int i = 0; i < nheld; ++i) {
        const int seq = held[slotof(i)].seq;
        if (seq < 0 || replied(static_cast<unsigned>(seq)))
            continue;
        bool first = true;
        for (int j = 0; j < i && first; ++j)
            first = held[slotof(j)].seq != seq;
        n += first;
    }
    return n;
}

// Takes what is queued; as the queue can hold no more than the receive
// buffer's bytes, a few drains take all that stood there.
constexpr int QUEUED_DRAINS = 4;

void takequeued()
{
    if (waiting) {
        afterwait();
        hold();
        return;
    }
    for (int i = 0; i < QUEUED_DRAINS; ++i) {
        afterwait();
        if (drain(FLOOD_DRAIN) < FLOOD_DRAIN)
            break;
    }
    if (nheld)
        handheld();
}

// A slot stays in use until its datagram is done, so no wait overwrites it.
[[gnu::cold, gnu::noinline]] void handheld()
{
    while (nheld) {
        const Held &h = held[heldfirst];
        handtaken(heldbuf + static_cast<std::size_t>(heldfirst) * static_cast<std::size_t>(inpacklen), h.len, h.from,
                  h.hlim, h.when);
        heldfirst = heldfirst + 1 < heldslots ? heldfirst + 1 : 0;
        --nheld;
        if (allreplied())
            finish();
    }
}

// Called from pr_pack, before the text of its datagram is printed. It
// never ends the run itself: the line is printed with what is known, and
// the loop that handed the datagram over ends the run.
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
    ++waiting;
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
    --waiting;
    sigprocmask(SIG_SETMASK, &was, nullptr);
    nextline();
}
