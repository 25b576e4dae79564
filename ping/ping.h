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
#include <sys/socket.h>
#include <sys/time.h>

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
constexpr int OPT_MICRO = 0x400;        // -u
constexpr int OPT_TIMESTAMP = 0x800;    // -D
constexpr int OPT_OUTSTANDING = 0x1000; // -O
constexpr int OPT_AUDIBLE = 0x2000;     // -a

// The Don't Fragment rule of the requests (-M), in `prober`.
constexpr int PMTU_WANT = 0;  // the system's rule: the default
constexpr int PMTU_DO = 1;    // never fragmented, DF set
constexpr int PMTU_DONT = 2;  // never DF, fragmented here when too large
constexpr int PMTU_PROBE = 3; // DF set, the path's MTU bisected

constexpr int OUTPACK_SIZE = 65468;             // largest Echo Request
constexpr int MAXDATALEN = OUTPACK_SIZE - 8;    // largest -s
constexpr int MAXPRELOAD_USER = 3;              // largest -l of a user other than root
constexpr long MININTERVAL_USER = 200000;       // shortest -i of a user other than root, us
constexpr long MININTERVAL = 1000;              // shortest -i of root, us
constexpr long MAXTIMEOUT = 86400;              // longest -W, s
constexpr int PATTERN_OFFSET = 16;              // payload pattern starts here in outpack
constexpr int mx_dup_ck = 65536;                // entries in rcvd_tbl: one per sequence number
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
    // The nanoseconds lie in [0, 10^9): divided unsigned, in 32 bits.
    return tv32{static_cast<std::int32_t>(t.tv_sec), static_cast<std::int32_t>(static_cast<std::uint32_t>(t.tv_nsec) / 1000u)};
}

constexpr std::int64_t NS_PER_S = 1'000'000'000;

// Monotonic time in nanoseconds: deadlines and waits.
inline std::int64_t monotonic()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * NS_PER_S + now.tv_nsec;
}

// Whether a time was given (-W); and a time in nanoseconds.
inline bool given(const timeval &t)
{
    return t.tv_sec | t.tv_usec;
}
inline std::int64_t nsof(const timeval &t)
{
    return std::int64_t{t.tv_sec} * NS_PER_S + t.tv_usec * 1000;
}

// ---- Prober state ----
extern int options;             // OPT_ bits
extern int npackets;            // -c: requests to send, 0 = no limit
extern int ntransmitted;        // requests sent; low 16 bits = next sequence number
extern int nreceived;           // distinct Echo Replies
extern int nrepeats;            // duplicate Echo Replies
extern int timing;              // 1 when datalen >= 8: round-trip times measured
extern std::int64_t tmin;       // shortest round trip, ms
extern std::int64_t tmax;       // longest round trip, ms
extern std::int64_t tsum;       // sum of round trips, ms (signed: a trip time can be negative)
extern int ntimed;              // replies whose trip time is in tsum, duplicates included
extern int datalen;             // ICMP data bytes per request
extern timeval interval;        // between requests (-i)
extern timeval timeout;         // -W: the wait for a reply, 0 when not given
extern std::uint32_t rcvd_tbl[mx_dup_ck];    // duplicate table: the requests sent and answered (below)
extern std::uint8_t outpack[OUTPACK_SIZE];   // the outgoing request
extern sockaddr_in whereto;     // the target
extern int targetfamily;        // the target's address family: AF_INET, or AF_INET6
extern sockaddr_in6 whereto6;   // the target when it is an IPv6 one
extern const char *hostname;    // printable name of the target
extern int ident;               // ICMP identifier: low 16 bits of the pid
extern int s;                   // the raw ICMP socket

// Set by the signal handlers, acted on by the main flow (loop.cpp).
extern volatile std::sig_atomic_t gotalarm;
extern volatile std::sig_atomic_t gotint;
extern int lastwait;            // the alarm now ends the run instead of pacing it

// The duplicate table has an entry for every sequence number, so every
// request in flight has its own. The send of a request sets its entry to
// the request's mark: SENT, and when timing its send time in microseconds
// (30 bits of it, which repeat every 17.9 minutes) above. A reply belongs
// to the request only when it echoes that mark: another prober with the
// same identifier (pid 1 of a pid namespace of its own) sends the same
// sequence numbers, but at other times. The first reply taken sets REPLIED.
constexpr std::uint32_t REPLIED = 1;
constexpr std::uint32_t SENT = 2;
constexpr std::uint32_t sendmark(tv32 t)
{
    return (static_cast<std::uint32_t>(t.sec) * 1000000u + static_cast<std::uint32_t>(t.usec)) << 2 | SENT;
}

// Whether a reply to the request with sequence number seq has been taken.
inline bool replied(unsigned seq)
{
    return rcvd_tbl[seq % mx_dup_ck] & REPLIED;
}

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
extern int askfamily;           // -4: AF_INET, -6: AF_INET6, 0: the target's own
extern int prober;              // -M: PMTU_WANT, PMTU_DO, PMTU_DONT or PMTU_PROBE
extern std::uint8_t echotype;   // ICMP type of the requests: Echo Request of the target's family
extern const sockaddr *dest;    // where the requests go: whereto, or whereto6
extern socklen_t destlen;       // its length
// Parses argv into the prober state; returns the host operand.
const char *getoptions(int argc, char **argv);
[[noreturn]] void usage();
// Ends the run with status 1 after the message fmt makes on stderr;
// fatal: after complain's line.
[[noreturn, gnu::cold, gnu::format(printf, 1, 2)]] void die(const char *fmt, ...);
[[noreturn, gnu::cold]] void fatal(const char *what);
// The message fmt makes on stderr, and the run goes on; complain: the line
// of what and errno's text.
[[gnu::cold, gnu::format(printf, 1, 2)]] void warn(const char *fmt, ...);
[[gnu::cold]] void complain(const char *what);

// ---- pattern.cpp ----
void fill(std::span<std::uint8_t> area, const char *patp);

// ---- request.cpp ----
// The payload pattern (outpack from PATTERN_OFFSET on) must be in place
// before the first request: its checksum is taken once.
void pinger();
// The send time the request sent last carries (when timing).
tv32 senttime();
std::uint16_t in_cksum(std::span<const std::uint8_t> b);
// Whether the Internet checksum that b carries holds: the one's-complement
// sum of its words, the checksum's included, is all ones.
bool cksumok(std::span<const std::uint8_t> b);

// ---- privs.cpp: privilege only where it is needed, then none ----
// The first step: an invoker other than root keeps only CAP_NET_RAW
// permitted (none effective) and gives up a setuid file's ids for good.
void startpriv();
// The effective ids back to the real ones, and no effective capability
// unless the invoker is root; what is permitted stays for raisepriv().
void lowerpriv();
// CAP_NET_RAW effective, when it is permitted, for the calls that need it.
void raisepriv();
// Everything given up for good: ids, every capability set, new privileges.
void droppriv();
#ifdef PING_TEST_SEAMS
// Test builds only: the step of droppriv (1 to 6), lowerpriv (7) or
// startpriv (8 to 12) that fails with EPERM (0: none).
extern int privfault;
#endif

// ---- setup.cpp: start-up, from the command line to the first request ----
// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null.
void openstd();
// The protocol number of name from the protocol database, or standard
// when the database has no entry (images without /etc/protocols).
int protocol(const char *name, int standard);
void setup(const char *target);

// ---- refuse.cpp: what start-up refuses in both families, and steps they share ----
// Failures of start-up shared by both families, each with its one text.
[[noreturn]] void unknownhost(const char *target);
[[noreturn]] void badinterface(const char *device, int err);
[[noreturn]] void badsource(const char *what, int err);
// The socket refused the Don't Fragment rule of -M.
[[noreturn]] void dontfragfailed();
// Sets the socket's option name of level to value, an int; as setsockopt.
int setint(int level, int name, int value);
// name, cut to the name buffer, as hostname.
void keepname(const char *name);
// Whether the entry i of the device list (getifaddrs) has the address
// addr (an in_addr or in6_addr) of family.
struct ifaddrs;
bool hasaddress(const ifaddrs *i, int family, const void *addr);

// ---- setup6.cpp: start-up steps of an IPv6 target ----
// An IPv6 literal (with a scope after %), and when byname is set any name
// with an IPv6 address, into whereto6 as the target; false when it is none.
// An IPv4-mapped address is the IPv4 host, into whereto; an address of the
// family -4 or -6 excludes ends the run as an unknown host.
bool resolve6(const char *target, bool byname);
// text as an IPv6 literal with its scope into a; false when it is none. An
// unknown scope ends the run.
bool literal6(const char *text, sockaddr_in6 &a);
// What an IPv6 target refuses (-R, -b) and the scope of a link-local or
// multicast one, before the socket is opened.
void checktarget6();
// -I address for an IPv6 target.
void bindaddress6(const char *what, const sockaddr_in6 &a);
// The socket options of an IPv6 target: the type filter, the hop limit of
// what arrives.
void setoptions6();

// ---- loop.cpp: signals, pacing, the flood and the end of the run ----
extern sigset_t waitmask;       // the signal mask while waiting: SIGINT and SIGALRM let through
extern sigset_t ourmask;        // SIGINT and SIGALRM
extern std::int64_t endsat;     // -w: monotonic time (ns) at which the run ends; 0 = no deadline
void catchsignals();
// The preload burst, then (in normal mode) the first paced request.
void firstrequest();
// Seconds of the wait after the last request of a counted run.
int finalwait();
[[noreturn]] void loop();
// The work of the alarm: the next request and the next alarm.
void catcher();
// Raises the flags of SIGINT and SIGALRM that are pending, taking them.
void collect();
// Whether the run is to end: an interrupt, the deadline, the final wait run out.
bool over();

// Whether the replies a counted run waits for have all come.
inline bool allreplied()
{
    return nreceived >= npackets && npackets;
}

// ---- held.cpp: the wait for names, and the datagrams held meanwhile ----
// At start-up, after allocbufs(): the size of the held queue.
void sizeheld();
// Waits until the names asked for the line about to be printed are in or
// given up (NAME_WAIT_MS), the run is to end, or no datagram more can be
// held; meanwhile the requests go on as paced and the datagrams that arrive
// are taken and timed, to be handed over after the one being printed.
void waitnames();
// Datagrams held and not yet handed over; handheld() hands them to pr_pack,
// oldest first (the wait for names of one of them may hold more, which
// follow in turn), and ends a counted run at its last reply.
extern int nheld;
void handheld();
// Takes what is queued on the socket, without waiting: handed over (the
// end of a counted run at its last reply), or held when a line waits for
// its names.
void takequeued();
// Whether a reply to the request with sequence number seq is held.
bool heldreply(unsigned seq);
// The replies to requests that have none yet that are held, each counted once.
int heldreplies();

// ---- names.cpp: reverse lookups beside the run, and their cache ----
// How long a line waits at most for a name, from the first ask for it.
constexpr int NAME_WAIT_MS = 2000;
// Asks for the name of addr (AF_INET: 4 bytes, AF_INET6: 16, network
// order) for the line about to be printed, unless it is known or asked already.
void askname(int family, const void *addr);
// Nanoseconds the line may still wait for the names asked for it: 0 when
// every one is in or given up, or while the name server is silent.
std::int64_t namesdue(std::int64_t now);
// The names asked from now on are for the next line.
void nextline();
// Readable after an answer came (-1 until the first ask); namesseen() reads it.
int namesfd();
void namesseen();
// The name of addr, or null when it has none, its lookup has not answered
// (yet), or it was never asked for. Never waits.
const char *nameof(int family, const void *addr);

// ---- pmtu.cpp: the path's MTU (-M do, -M probe) ----
// At start-up, before the buffers are made: the socket that reads what the
// kernel knows of the path's MTU to the target and, under -M probe, the
// bounds of the search, the size of the first request in datalen.
void pmtuopen();
// -M probe: the search from the smallest request up to the device's MTU
// mtu (0 when unknown) or the largest request, whichever is smaller, with
// IP headers of hdrlen bytes; datalen for the largest.
void pmtustart(int hdrlen, int mtu);
// The path MTU to the target as the kernel knows it now; -1 when it tells none.
int kernelmtu();
// A request of cc ICMP bytes that the kernel refused as too long (EMSGSIZE).
void msgsize(int cc);
// -M probe: an ICMP or ICMPv6 message other than an Echo Reply, from its
// type on: a Fragmentation Needed or Packet Too Big about one of the
// probe's requests fails its size and names the size to try next.
void pmtuerror(std::span<const std::uint8_t> icp);
// -M probe, before each paced request: its size into datalen; false when
// the search is over and the run is to end.
bool pmtunext();
// -M probe, before the summary: the line of the path's MTU when it was
// found (or of the largest request, when the device's MTU is larger).
// Returns the exit status: 0 when found, 1 when not.
int pmtuend();

// ---- receive.cpp: taking datagrams, their length and arrival ----
// When a datagram arrived: on the monotonic clock the send times are read
// from (its trip time), and on the wall clock (-D) as the kernel stamps it.
// The trip of a reply ends at its arrival, which is never later than took,
// the clock read when the datagram was taken (usec -1: at is the take).
struct Arrival {
    tv32 at;
    timeval wall;
    tv32 took{0, -1};
};
// A source address of either family.
union fromaddr {
    sockaddr_in v4;
    sockaddr_in6 v6;
};
// Datagrams a flood's pass, or the end of the run, takes at most. Flooding
// this host's own address brings two datagrams per request (the request
// itself and the reply), so a pass that took only one would fall behind
// until the receive buffer overflowed and the replies were the ones
// dropped. The bound keeps an incoming flood from holding off the next
// request and the signals.
constexpr int FLOOD_DRAIN = 64;
extern int inpacklen;           // the size of one receive buffer: datalen + 136
// The receive buffers, allocated once at start-up.
void allocbufs();
// Asks the kernel for the arrival stamps, before the first request.
void stamps();
// How many buffers of each bytes fit in bytes, at least lo and at most hi.
int fitting(int bytes, int each, int lo, int hi);
// After a wait: the stamps of what it brought are brought to the monotonic
// clock by an offset read from now on.
void afterwait();
// Takes up to limit queued datagrams without waiting, as many per call as
// the buffers hold, and hands them to pr_pack; a counted run ends at its
// last reply. A call that finds fewer than it could take has emptied the
// queue. Returns how many it took.
int drain(int limit);
// A flood's take just after its request, IPv4's and IPv6's (see
// receive.cpp): at most one datagram, handed over. Returns how many.
int takefresh4();
int takefresh6();
// Takes one queued datagram into buf without waiting, with its sender, hop
// limit (-1 when none came) and arrival. Returns its own length; -1 when
// none was queued or the call failed (reported unless it was interrupted).
ssize_t takeinto(std::span<std::uint8_t> buf, fromaddr &from, int &hlim, Arrival &when);
// Hands over a datagram of its own length len taken into buf by takeinto.
void handtaken(const std::uint8_t *buf, unsigned len, const fromaddr &from, int hlim, const Arrival &when);
// The sequence number of the datagram of its own length len in buf when it
// is one of our Echo Replies that pr_pack would count (echoseq, echoseq6);
// -1 otherwise.
int replyseq(const std::uint8_t *buf, unsigned len, const fromaddr &from);
// The wall clock less the monotonic clock, in seconds and microseconds (0
// to 999999): both read as one pair, so that a stall between the reads
// (the prober preempted) does not go into it.
tv32 clockoffset();
#ifdef PING_TEST_SEAMS
// Test builds only: nanoseconds the first read of the pair stalls between
// its reads (0: none).
extern long pairstall;
#endif

// ---- reply.cpp ----
// Processes one received datagram: buf holds the bytes taken, at most the
// receive buffer's size, from its IPv4 header on; len is the datagram's own
// length, which a datagram larger than the buffer exceeds.
void pr_pack(std::span<const std::uint8_t> buf, std::size_t len, const sockaddr_in &from, const Arrival &when);
void tvsub(tv32 &out, const tv32 &in);

// The parts of a reply's processing that both families share. icp is the
// ICMP (or ICMPv6) message from its first byte, at least ICMP_MINLEN long:
// the Echo layout is the same in both.
//
// What a reply with our identifier is to the run: counted; damaged (its
// checksum fails), shown but not counted or timed; or an answer to one of
// our requests from another address than the target's, shown under -v but
// not counted (a host that answers from another of its addresses).
constexpr int MARK_COUNTED = 0;
constexpr int MARK_DAMAGED = 1;
constexpr int MARK_ELSEWHERE = 2;
struct Tally {
    std::int64_t triptime; // when timed: ms, cut toward zero
    bool timed;
    bool dup;
    int mark;              // MARK_
    std::int64_t micro;    // when timed under -u: microseconds
};
// Whether a reply answers a request this run sent: its sequence number's
// entry in the duplicate table is SENT, with the send time the reply
// echoes when the run is timed and the reply carries one.
bool asked(std::span<const std::uint8_t> icp);
// Times one of our replies arriving at when and, when mark is
// MARK_COUNTED, marks it in the duplicate table and counts it; one shown
// with MARK_ELSEWHERE changes no count.
Tally tally(std::span<const std::uint8_t> icp, const Arrival &when, int mark);
// The sequence number of the IPv4 datagram buf (from its header on, of its
// own length len) when it is one of our Echo Replies, as pr_pack would
// count it; -1 otherwise.
int echoseq(std::span<const std::uint8_t> buf, std::size_t len, const sockaddr_in &from);
// Its line up to where the family's own parts follow: "len bytes from
// from: icmp_seq=..", the ttl (left out when -1), then for a damaged reply
// its mark (and under -v the dump of its data), for any other the time,
// the duplicate mark, the mark of another sender and the report of damaged
// data; len is the ICMP message's own length, icp what of it was taken.
void pr_echo(std::span<const std::uint8_t> icp, std::size_t len, const char *from, int ttl, const Tally &t);
// Compares the echoed data with what was sent and reports the first difference.
void checkdata(std::span<const std::uint8_t> icp);
// The start of the line of another message: "len bytes from from: ".
void pr_from(std::size_t len, const char *from);
// Outside a flood: the end of the line, which a line-buffered standard
// output writes at once.
void endline();
// In a flood: the mark of one reply.
void floodmark();
// A datagram too short for an ICMP header, from the sender whose text is from.
void pr_short(std::size_t len, const char *from);
// With -D, the start of a line about what happened at the wall-clock time
// at (a datagram's arrival, a request left unanswered): "[seconds.micro] ".
void pr_stamp(const timespec &at);
// -D: the time of a datagram's arrival before its line.
void pr_arrival(const Arrival &when);
// The start of a reply's line, before its length: the -D time of its
// arrival, and under -a a BEL when it is counted and no duplicate.
void pr_lead(const Arrival &when, const Tally &t);

// ---- summary.cpp ----
[[noreturn]] void finish();
// -u: a timed reply's trip into the round-trip figures, once ntimed counts
// it; returns the trip in microseconds.
std::int64_t addmicro(tv32 trip);
// us microseconds as milliseconds with three decimals, cut toward zero:
// "0.183", "12.500", "-500.000".
void pr_micro(std::int64_t us);
// n / d, and n % d in rem (d > 0), by shift and subtract: the board's
// processor has no divide instruction, and the library's 64-bit division
// routines would be linked in for the few figures of the waits and the
// summary. sdivide cuts toward zero, as '/' does.
std::uint64_t divide(std::uint64_t n, std::uint32_t d, std::uint32_t &rem);
std::int64_t sdivide(std::int64_t n, std::uint32_t d);
// ns >= 0 nanoseconds as a wait.
timespec waitof(std::int64_t ns);

// ---- diag.cpp: diagnostics of other ICMP messages ----
// Printed where the received bytes end before a field that is to be shown.
inline constexpr char TRUNCATED[] = " (truncated)";
// Ends a line that the end of the received bytes cut short: the mark.
void cut();
void pr_icmph(std::span<const std::uint8_t> icp);
void pr_retip(std::span<const std::uint8_t> ip);
// The dotted text of an IPv4 address, in a static buffer the next call
// overwrites.
const char *numeric(in_addr a);
void pr_iph(std::span<const std::uint8_t> ip);
// The n-th (from 0) of the texts packed one after another in texts, each
// ended by its NUL, the last by two; null when there are not that many.
const char *nth(const char *texts, int n);
// A header field shown in hexadecimal: bits bits of the len bytes at off
// (big-endian) from shift on, digits wide, after pad blanks.
struct Field {
    std::uint8_t off, len, shift, bits, pad, digits;
};
// Prints the fields of hdr in turn; at the first that is not all there,
// the mark ends the line instead, and the answer is false.
bool pr_fields(std::span<const std::uint8_t> hdr, std::span<const Field> fields);
// The port line of a quoted TCP (proto 6) or UDP (17) header l4.
void pr_ports(std::span<const std::uint8_t> l4, int proto);
const char *pr_addr(std::uint32_t addr);

// ---- reply6.cpp, diag6.cpp: ICMPv6 ----
// Processes one ICMPv6 message icp, as the raw socket delivers it (no IPv6
// header; the bytes taken, of a message len bytes long), from the sender
// from, with the hop limit it arrived with (-1 when the receive brought none).
void pr_pack6(std::span<const std::uint8_t> icp, std::size_t len, const sockaddr_in6 &from, int hoplimit,
              const Arrival &when);
// The sequence number of the ICMPv6 message icp when it is one of our Echo
// Replies, as pr_pack6 would count it; -1 otherwise.
int echoseq6(std::span<const std::uint8_t> icp, const sockaddr_in6 &from);
// The link's housekeeping, never shown: Neighbor Discovery and multicast
// listener messages (types 130 to 137 and 143).
bool housekeeping(int type);
// The line of the message table for icp and, for an error, the datagram it quotes.
void pr_icmp6h(std::span<const std::uint8_t> icp);
// ip: a quoted IPv6 datagram from its first byte to the end of the message.
void pr_ip6h(std::span<const std::uint8_t> ip);
// The numeric text of an address, with its scope when it has one
// (fe80::1%usb0), in a static buffer the next call overwrites.
const char *numeric6(const sockaddr_in6 &a);
// The name and the numeric text in parentheses, or the numeric text alone
// (with -n, or when no name is found), in a static buffer.
const char *pr_addr6(const sockaddr_in6 &a);

// ---- route.cpp: IP options of a received header ----
// hdr is the received IPv4 header, exactly its header length long.
void pr_options(std::span<const std::uint8_t> hdr);
// Asks for the names of the addresses pr_options will show for hdr.
void askroute(std::span<const std::uint8_t> hdr);
