// Names of addresses: reverse lookups beside the run, and their cache.
//
// A lookup can take as long as the resolver likes (10 s and more with a
// name server that never answers), so none runs on the main flow. Before a
// datagram is printed, the addresses its text will name are asked for
// (askname); the main flow then waits for them in its ordinary wait
// (waitnames, held.cpp), which goes on pacing the requests, taking and
// timing the datagrams that arrive, and ending the run on Ctrl-C or the
// deadline. A name that has not come within NAME_WAIT_MS of its first ask
// is given up for that line, which shows the dotted address as for an
// address that has no name. The printers (pr_addr) then only read the
// cache and never wait.
//
// The lookups run one at a time (the newest line's first, in the order its
// text names them) on a thread of their own, started at the first ask
// (after the privilege drop: the thread holds nothing of it) with every
// signal blocked, so the signal model of the main flow stays as it is.
// The thread calls only the resolver and hands each answer back under the
// cache's lock, then makes namesfd() readable.
//
// A name server that does not answer would hold every line that names a
// new address for the whole bound, one after the other, and the output
// would fall further and further behind the datagrams. So once a lookup
// has been under way for NAME_WAIT_MS without an answer, the resolver is
// taken as silent: lines no longer wait for names not yet in (they show
// the address at once) until a lookup is answered again, with a name or a
// definite "none"; the lookups go on meanwhile, and a name that comes is
// shown from the next line that names its address on.
//
// Each address is looked up at most once per run, and its answer kept for
// the run (a late one is shown from the next line that names the address
// on), as long as the cache has room: a full cache reuses the entry asked
// for longest ago, so a stream of ever new senders cannot grow it.
#include "ping.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <netdb.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int NAMES = 64;          // entries of the cache
constexpr std::size_t ADDR_MAX = 16; // the longest address: IPv6
constexpr std::size_t NAME_MAX = 256; // a DNS name has at most 253 characters

enum State : std::uint8_t {
    FREE,    // holds nothing
    WANTED,  // asked, the thread has not taken it up yet
    LOOKING, // the thread looks it up now: never reused meanwhile
    NAMED,   // the lookup gave a name
    NONAME,  // the lookup gave nothing
};

struct Entry {
    State state;
    int family;
    std::uint8_t addr[ADDR_MAX];
    std::int64_t asked;  // monotonic ns of the first ask: the line waits until NAME_WAIT_MS after it
    std::int64_t last;   // monotonic ns of the latest ask: a full cache reuses the oldest
    unsigned line;       // the line that asked for it last: the thread takes the newest line's first
    char name[NAME_MAX];
};

// Allocated at the first ask, so that a run that names nothing has none.
Entry *cache;
unsigned thisline;     // the line whose names are asked for now
std::int64_t looking;  // monotonic ns at which the thread's lookup under way began; 0: none
bool silent;           // a lookup went unanswered for the bound: lines do not wait
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
int answered = -1;     // eventfd the thread makes readable after each answer
#ifndef PING_LOOKUP_INLINE
constexpr std::size_t LOOKER_STACK = 256 * 1024; // the lookup thread's stack
pthread_cond_t work = PTHREAD_COND_INITIALIZER;
bool started;          // the thread was tried
bool nothread;         // and could not be started: nothing is looked up
#endif

constexpr std::int64_t NS_PER_MS = 1'000'000;

std::size_t addrlen(int family)
{
    return family == AF_INET6 ? 16 : 4;
}

// The entries, none before the first ask.
std::span<Entry> entries()
{
    return {cache, cache ? std::size_t{NAMES} : 0};
}

Entry *find(int family, const void *addr)
{
    for (auto &e : entries())
        if (e.state != FREE && e.family == family && std::memcmp(e.addr, addr, addrlen(family)) == 0)
            return &e;
    return nullptr;
}

// What a lookup came to.
enum Outcome {
    GOTNAME,  // a name, cut to fit
    NONE,     // a definite answer: the address has no name
    NOANSWER, // no answer: the name server did not answer, or could not be asked
};

// The resolver's answer for the address, into name when it has one.
Outcome lookup(int family, const std::uint8_t *addr, char (&name)[NAME_MAX])
{
    const hostent *hp = gethostbyaddr(addr, static_cast<socklen_t>(addrlen(family)), family);
    if (hp && hp->h_name) {
        std::snprintf(name, sizeof name, "%s", hp->h_name);
        return GOTNAME;
    }
    return h_errno == HOST_NOT_FOUND || h_errno == NO_DATA ? NONE : NOANSWER;
}

#ifndef PING_LOOKUP_INLINE
// Whether a wanted entry is looked up before another: the newest line's
// addresses first, and a line's in the order it asked for them, so that a
// name at the head of a line never waits behind the lookups of those after
// it.
bool before(const Entry &a, const Entry &b)
{
    if (a.line != b.line)
        return static_cast<int>(a.line - b.line) > 0;
    return a.asked < b.asked;
}

// The lookup thread: the wanted addresses one at a time, for ever.
void *looker(void *)
{
    pthread_mutex_lock(&lock);
    for (;;) {
        Entry *next = nullptr;
        for (auto &e : entries())
            if (e.state == WANTED && (!next || before(e, *next)))
                next = &e;
        if (!next) {
            pthread_cond_wait(&work, &lock);
            continue;
        }
        next->state = LOOKING;
        looking = monotonic();
        const int family = next->family;
        std::uint8_t addr[ADDR_MAX];
        std::memcpy(addr, next->addr, sizeof addr);
        pthread_mutex_unlock(&lock);

        char name[NAME_MAX];
        const Outcome got = lookup(family, addr, name);

        pthread_mutex_lock(&lock);
        if (got == GOTNAME)
            std::memcpy(next->name, name, sizeof name);
        next->state = got == GOTNAME ? NAMED : NONAME;
        looking = 0;
        if (got != NOANSWER)
            silent = false;
        const std::uint64_t one = 1;
        if (write(answered, &one, sizeof one) < 0) {
            // Full: the main flow has a wake-up to read already.
        }
    }
}

// Starts the lookup thread, every signal blocked on it.
void start()
{
    started = true;
    answered = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Far more than the resolver takes (the C library allocates what does
    // not fit in a quarter of a thread's stack instead of putting it
    // there), and far less than the default, the stack limit, which a
    // board without overcommit may not grant.
    pthread_attr_setstacksize(&attr, LOOKER_STACK);
    pthread_t t;
    nothread = answered < 0 || pthread_create(&t, &attr, looker, nullptr) != 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
#endif

} // namespace

void askname(int family, const void *addr)
{
    if (family != AF_INET && family != AF_INET6)
        return;
    if (!cache) {
        // The thread, which reads it, starts after this.
        cache = static_cast<Entry *>(std::calloc(NAMES, sizeof(Entry)));
        if (!cache)
            return; // the addresses are shown as they are
    }
    const std::int64_t now = monotonic();
    pthread_mutex_lock(&lock);
    Entry *e = find(family, addr);
    if (!e) {
        // A free entry, else the one asked for longest ago, but never the
        // one the thread is busy with nor one this line asked for (a line
        // asks for far fewer than NAMES).
        for (auto &f : entries()) {
            if (f.state == FREE) {
                e = &f;
                break;
            }
            if (f.state != LOOKING && f.line != thisline && (!e || f.last < e->last))
                e = &f;
        }
        if (!e) {
            pthread_mutex_unlock(&lock);
            return;
        }
        e->family = family;
        std::memcpy(e->addr, addr, addrlen(family));
        e->asked = now;
        e->state = WANTED;
#ifdef PING_LOOKUP_INLINE
        // Test builds that must not wait or start anything: answered on the spot.
        e->state = lookup(family, e->addr, e->name) == GOTNAME ? NAMED : NONAME;
#else
        if (!started)
            start();
        if (nothread)
            e->state = NONAME;
        else
            pthread_cond_signal(&work);
#endif
    }
    e->last = now;
    e->line = thisline;
    pthread_mutex_unlock(&lock);
}

std::int64_t namesdue(std::int64_t now)
{
    constexpr std::int64_t BOUND = NAME_WAIT_MS * NS_PER_MS;
    std::int64_t due = 0;
    pthread_mutex_lock(&lock);
    if (looking && now - looking >= BOUND)
        silent = true;
    if (!silent) {
        for (const auto &e : entries())
            if ((e.state == WANTED || e.state == LOOKING) && e.line == thisline) {
                const std::int64_t left = e.asked + BOUND - now;
                if (left > due)
                    due = left;
            }
        // No wait past the moment the lookup under way turns silent.
        if (looking && looking + BOUND - now < due)
            due = looking + BOUND - now;
    }
    pthread_mutex_unlock(&lock);
    return due;
}

void nextline()
{
    pthread_mutex_lock(&lock);
    ++thisline;
    pthread_mutex_unlock(&lock);
}

int namesfd()
{
    return answered;
}

void namesseen()
{
    std::uint64_t n;
    if (answered >= 0 && read(answered, &n, sizeof n) < 0) {
        // Nothing to read: another wake-up took it.
    }
}

const char *nameof(int family, const void *addr)
{
    pthread_mutex_lock(&lock);
    const Entry *e = find(family, addr);
    const char *name = e && e->state == NAMED ? e->name : nullptr;
    pthread_mutex_unlock(&lock);
    // A named entry changes only when the main flow reuses it for another
    // address, which happens in askname, never while its name is printed.
    return name;
}
