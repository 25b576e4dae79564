// Prober state of ping and the interfaces between its source files.
//
// Everything that more than one function needs lives here as process-wide
// state; every source file of the prober includes this header and nothing
// else of the prober's.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <span>

#include <netinet/in.h>

// Option bits of `options`.
constexpr int OPT_FLOOD = 0x001;        // -f
constexpr int OPT_INTERVAL = 0x002;     // -i
constexpr int OPT_NUMERIC = 0x004;      // -n
constexpr int OPT_PATTERN = 0x008;      // -p
constexpr int OPT_QUIET = 0x010;        // -q
constexpr int OPT_RECORD_ROUTE = 0x020; // -R
constexpr int OPT_SO_DEBUG = 0x040;     // -d
constexpr int OPT_DONT_ROUTE = 0x080;   // -r
constexpr int OPT_VERBOSE = 0x100;      // -v
constexpr int OPT_BROADCAST = 0x200;    // -b

constexpr int OUTPACK_SIZE = 65468;             // largest Echo Request
constexpr int MAXDATALEN = OUTPACK_SIZE - 8;    // largest -s
constexpr int MAXPRELOAD_USER = 3;              // largest -l of a user other than root
constexpr int PATTERN_OFFSET = 16;              // payload pattern starts here in outpack
constexpr int mx_dup_ck = 1024;                 // entries in rcvd_tbl
constexpr int ICMP_MINLEN = 8;                  // ICMP header
constexpr char BSPACE = 0x08;                   // one per reply in flood mode
constexpr char DOT = '.';                       // one per request in flood mode

// A send time as carried in a request: two signed 32-bit words in native
// byte order, whatever width the platform's own time type has.
struct tv32 {
    std::int32_t sec;
    std::int32_t usec;
};
static_assert(sizeof(tv32) == 8, "the send time on the wire is 8 bytes");

// The clock of the trip times: monotonic, so a step of the wall clock (a
// board that boots in 1970 and sets its time mid-run) is no round trip.
inline tv32 tripclock()
{
    timespec t; // the monotonic clock is always there to read
    clock_gettime(CLOCK_MONOTONIC, &t);
    return tv32{static_cast<std::int32_t>(t.tv_sec), static_cast<std::int32_t>(t.tv_nsec / 1000)};
}

constexpr std::int64_t NS_PER_S = 1'000'000'000;

// Monotonic time in nanoseconds: deadlines and waits.
inline std::int64_t monotonic()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * NS_PER_S + now.tv_nsec;
}

// ---- Prober state ----
extern int options;             // OPT_ bits
extern int npackets;            // -c: requests to send, 0 = no limit
extern int ntransmitted;        // requests sent; low 16 bits = next sequence number
extern int nreceived;           // distinct Echo Replies
extern int nrepeats;            // duplicate Echo Replies
extern int timing;              // 1 when datalen >= 8: round-trip times measured
extern std::int32_t tmin;       // shortest round trip, ms
extern std::int32_t tmax;       // longest round trip, ms
extern std::int64_t tsum;       // sum of round trips, ms (signed: a trip time can be negative)
extern int ntimed;              // replies whose trip time is in tsum, duplicates included
extern int datalen;             // ICMP data bytes per request
extern int interval;            // seconds between requests
extern std::uint8_t rcvd_tbl[mx_dup_ck / 8]; // duplicate table, one bit per entry
extern std::uint8_t outpack[OUTPACK_SIZE];   // the outgoing request
extern sockaddr_in whereto;     // the target
extern const char *hostname;    // printable name of the target
extern int ident;               // ICMP identifier: low 16 bits of the pid
extern int s;                   // the raw ICMP socket

// Set by the signal handlers, acted on by the main flow (loop.cpp).
extern volatile std::sig_atomic_t gotalarm;
extern volatile std::sig_atomic_t gotint;
extern int lastwait;            // the alarm now ends the run instead of pacing it

// ---- Bounded reads of received bytes ----
// Every field of a received datagram is read through these: a field that
// does not lie wholly inside the view is missing (-1), never read.
constexpr bool has(std::span<const std::uint8_t> b, std::size_t off, std::size_t n)
{
    return off <= b.size() && n <= b.size() - off;
}
constexpr int get8(std::span<const std::uint8_t> b, std::size_t off)
{
    return has(b, off, 1) ? b[off] : -1;
}
constexpr int getbe16(std::span<const std::uint8_t> b, std::size_t off)
{
    return has(b, off, 2) ? (b[off] << 8 | b[off + 1]) : -1;
}
constexpr std::int64_t getbe32(std::span<const std::uint8_t> b, std::size_t off)
{
    return has(b, off, 4) ? (std::int64_t{b[off]} << 24 | b[off + 1] << 16 | b[off + 2] << 8 | b[off + 3])
                          : -1;
}
// Identifier and sequence number, in the host order they were sent in.
inline int getne16(std::span<const std::uint8_t> b, std::size_t off)
{
    std::uint16_t v;
    if (!has(b, off, 2))
        return -1;
    std::memcpy(&v, b.data() + off, 2);
    return v;
}
// A 4-byte address as the network-order value a socket address holds.
inline bool getaddr(std::span<const std::uint8_t> b, std::size_t off, std::uint32_t &addr)
{
    if (!has(b, off, 4))
        return false;
    std::memcpy(&addr, b.data() + off, 4);
    return true;
}

// ---- options.cpp: command line ----
extern int preload;             // -l: requests sent at once before the pacing starts
extern const char *source;      // -I: interface name or source address, null when not given
extern int sendttl;             // -t: time to live of the requests, 0 when not given
extern int deadline;            // -w: seconds the run may last from its first request, 0 = no limit
// Parses argv into the prober state; returns the host operand.
const char *getoptions(int argc, char **argv);
[[noreturn]] void usage();

// ---- pattern.cpp ----
void fill(std::span<std::uint8_t> area, const char *patp);

// ---- request.cpp ----
// The payload pattern (outpack from PATTERN_OFFSET on) must be in place
// before the first request: its checksum is taken once.
void pinger();
std::uint16_t in_cksum(std::span<const std::uint8_t> b);

// ---- privs.cpp: privilege only where it is needed, then none ----
// The effective ids back to the real ones, and no effective capability
// unless the invoker is root; what is permitted stays for raisepriv().
void lowerpriv();
// CAP_NET_RAW effective, when it is permitted, for the calls that need it.
void raisepriv();
// Everything given up for good: ids, every capability set, new privileges.
void droppriv();
#ifdef PING_TEST_SEAMS
// Test builds only: the step of droppriv (1 to 6) or lowerpriv (7) that
// fails with EPERM (0: none).
extern int privfault;
#endif

// ---- setup.cpp: start-up, from the command line to the first request ----
// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null.
void openstd();
// The protocol number of name from the protocol database, or standard
// when the database has no entry (images without /etc/protocols).
int protocol(const char *name, int standard);
void setup(const char *target);

// ---- loop.cpp: receive buffers, signals, pacing and the receive loop ----
void allocbufs();
void catchsignals();
// The preload burst, then (in normal mode) the first paced request.
void firstrequest();
// Seconds of the wait after the last request of a counted run.
int finalwait();
[[noreturn]] void loop();
void catcher();

// Waits until the names asked for the line about to be printed are in or
// given up (NAME_WAIT_MS), the run is to end, or no datagram more can be
// held; meanwhile the requests go on as paced and the datagrams that arrive
// are taken and timed, to be handed over after the one being printed.
void waitnames();

// ---- names.cpp: reverse lookups beside the run, and their cache ----
// How long a line waits at most for a name, from the first ask for it.
constexpr int NAME_WAIT_MS = 2000;
// Asks for the name of addr (AF_INET: 4 bytes, AF_INET6: 16, network
// order) for the line about to be printed, unless it is known or asked already.
void askname(int family, const void *addr);
// Nanoseconds the line may still wait for the names asked for it: 0 when
// every one is in or given up.
std::int64_t namesdue(std::int64_t now);
// The names asked from now on are for the next line.
void nextline();
// Readable after an answer came (-1 until the first ask); namesseen() reads it.
int namesfd();
void namesseen();
// The name of addr, or null when it has none, its lookup has not answered
// (yet), or it was never asked for. Never waits.
const char *nameof(int family, const void *addr);

// ---- reply.cpp ----
// Processes one received datagram; now is the clock reading taken on its arrival.
void pr_pack(std::span<const std::uint8_t> buf, const sockaddr_in &from, tv32 now);
void tvsub(tv32 &out, const tv32 &in);

// ---- summary.cpp ----
[[noreturn]] void finish();

// ---- diag.cpp: diagnostics of other ICMP messages ----
// Printed where the received bytes end before a field that is to be shown.
constexpr char TRUNCATED[] = " (truncated)";
void pr_icmph(std::span<const std::uint8_t> icp);
void pr_retip(std::span<const std::uint8_t> ip);
void pr_iph(std::span<const std::uint8_t> ip);
const char *pr_addr(std::uint32_t addr);

// ---- route.cpp: IP options of a received header ----
// hdr is the received IPv4 header, exactly its header length long.
void pr_options(std::span<const std::uint8_t> hdr);
// Asks for the names of the addresses pr_options will show for hdr.
void askroute(std::span<const std::uint8_t> hdr);
