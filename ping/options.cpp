// Prober state and the command line.
#include "ping.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

int options;                    // OPT_ bits
int npackets;                   // -c: requests to send, 0 = no limit
int ntransmitted;               // requests sent; low 16 bits = next sequence number
int nreceived;                  // distinct Echo Replies
int nrepeats;                   // duplicate Echo Replies
int timing;                     // 1 when datalen >= 8: round-trip times measured
std::int64_t tmin = INT64_MAX;  // shortest round trip, ms: above any until the first timed reply
std::int64_t tmax = INT64_MIN;  // longest round trip, ms: below any until the first timed reply
std::int64_t tsum;              // sum of round trips, ms (signed: a trip time can be negative)
int ntimed;                     // replies whose trip time is in tsum, duplicates included
int datalen = 56;               // ICMP data bytes per request
timeval interval{1, 0};         // between requests
timeval timeout;                // -W: the wait for a reply, 0 when not given
std::uint32_t rcvd_tbl[mx_dup_ck];    // duplicate table: the requests sent and answered
std::uint8_t outpack[OUTPACK_SIZE];   // the outgoing request
sockaddr_in whereto;            // the target
int targetfamily = AF_INET;     // the target's address family
sockaddr_in6 whereto6;          // the target when it is an IPv6 one
const char *hostname;           // printable name of the target
int ident;                      // ICMP identifier: low 16 bits of the pid
int s;                          // the raw ICMP socket
int preload;                    // -l: requests sent at once before the pacing starts
const char *source;             // -I: interface name or source address, null when not given
int sendttl;                    // -t: time to live of the requests, 0 when not given
int deadline;                   // -w: seconds the run may last from its first request, 0 = no limit
int askfamily;                  // -4: AF_INET, -6: AF_INET6, 0: the target's own
int prober = PMTU_WANT;         // -M: the Don't Fragment rule
std::uint8_t echotype = 8;      // ICMP type of the requests: Echo Request of the target's family
const sockaddr *dest = reinterpret_cast<const sockaddr *>(&whereto); // where the requests go
socklen_t destlen = sizeof whereto;

volatile std::sig_atomic_t gotalarm;
volatile std::sig_atomic_t gotint;
int lastwait;

void usage()
{
    die("usage: ping [-46DORVabdfnqruv] [-c count] [-I interface|address] [-i wait]\n"
        "\t[-l preload] [-M do|dont|want|probe] [-p pattern] [-s packetsize]\n"
        "\t[-t ttl] [-W timeout] [-w deadline] host\n");
}

// A decimal number as atoi reads it: leading blanks, a sign, digits up to
// the first other character, 0 when there are none. A value beyond the
// range of int saturates, so that the same text gives the same number on
// 32-bit and 64-bit targets and never wraps into an accepted value.
static int number(const char *text)
{
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// Seconds with a fraction or without ("1", "0.2", ".5", "1.7") after
// optional blanks and a sign, into t, digits past the microsecond cut and
// the seconds saturated as number() saturates; the first character after
// the number into end. False for a negative number or none at all.
static bool secondsof(const char *text, timeval &t, const char *&end)
{
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    const bool negative = *p == '-';
    p += negative || *p == '+';
    long sec = 0, usec = 0, scale = 1000000;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p, digits = true)
        sec = sec < INT_MAX / 10 ? sec * 10 + (*p - '0') : INT_MAX;
    if (*p == '.')
        for (++p; *p >= '0' && *p <= '9'; ++p, digits = true)
            usec += (*p - '0') * (scale /= 10);
    end = p;
    t = timeval{sec, usec};
    return digits && (!negative || (sec == 0 && usec == 0));
}

// The word of -M; -1 for any other.
static int ruleof(const char *text)
{
    constexpr struct {
        const char *word;
        int rule;
    } rules[] = {{"do", PMTU_DO}, {"dont", PMTU_DONT}, {"want", PMTU_WANT}, {"probe", PMTU_PROBE}};
    for (const auto &r : rules)
        if (std::strcmp(text, r.word) == 0)
            return r.rule;
    return -1;
}

// A time to live: decimal digits only, 1 to 255; 0 for anything else.
static int ttlof(const char *text)
{
    int v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        v = v * 10 + (*p - '0');
        if (v > 255)
            return 0;
    }
    return v;
}

void die(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::exit(1);
}

void warn(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
}

void complain(const char *what)
{
    warn("%s: %s\n", what, std::strerror(errno));
}

void fatal(const char *what)
{
    complain(what);
    std::exit(1);
}

// What only the real root user may ask for.
[[noreturn]] static void notpermitted()
{
    die("ping: %s\n", std::strerror(EPERM));
}

// The options that only set their bit, and their bits.
constexpr char FLAGS[] = "DORabdnqruv";
constexpr std::uint16_t FLAG_BITS[] = {OPT_TIMESTAMP, OPT_OUTSTANDING, OPT_RECORD_ROUTE, OPT_AUDIBLE,
                                       OPT_BROADCAST,  OPT_SO_DEBUG,    OPT_NUMERIC,      OPT_QUIET,
                                       OPT_DONT_ROUTE, OPT_MICRO,       OPT_VERBOSE};
static_assert(sizeof FLAG_BITS / sizeof FLAG_BITS[0] == sizeof FLAGS - 1, "a bit for each letter");

[[gnu::noinline]] const char *getoptions(int argc, char **argv)
{
    int ch;
    bool four = false, six = false;
    while ((ch = getopt(argc, argv, "46DI:M:ORVW:abc:dfh:i:l:np:qrs:t:uvw:")) != -1) {
        const char *end;
        if (const char *flag = ch ? std::strchr(FLAGS, ch) : nullptr) {
            options |= FLAG_BITS[flag - FLAGS];
            continue;
        }
        switch (ch) {
        case '4':
            four = true;
            askfamily = AF_INET;
            break;
        case '6':
            six = true;
            askfamily = AF_INET6;
            break;
        case 'I': // checked against the host's devices and addresses at start-up
            source = optarg;
            break;
        case 'M':
            prober = ruleof(optarg);
            if (prober < 0) {
                die("ping: invalid -M argument: %s\n", optarg);
            }
            break;
        case 'c':
            npackets = number(optarg);
            if (npackets <= 0)
                die("ping: bad number of packets to transmit.\n");
            break;
        case 'f':
            if (getuid() != 0)
                notpermitted();
            options |= OPT_FLOOD;
            // Whatever an earlier -p echoed goes out first.
            std::fflush(stdout);
            std::setvbuf(stdout, nullptr, _IONBF, 0);
            break;
        case 'V':
            std::printf("ping (netkit) %s\n", NETKIT_VERSION);
            std::exit(0);
        case 'W':
            // The whole text a number, above 0 and at most a day.
            if (!secondsof(optarg, timeout, end) || *end || !given(timeout) ||
                timeout.tv_sec > MAXTIMEOUT || (timeout.tv_sec == MAXTIMEOUT && timeout.tv_usec))
                die("ping: bad timeout: %s\n", optarg);
            break;
        case 'i':
            // Read as far as it is a number, as the other numbers are; a
            // user other than root waits at least 0.2 s, root 1 ms.
            if (!secondsof(optarg, interval, end) ||
                (interval.tv_sec == 0 && interval.tv_usec < (getuid() != 0 ? MININTERVAL_USER : MININTERVAL)))
                die("ping: bad timing interval.\n");
            options |= OPT_INTERVAL;
            break;
        case 'l':
            preload = number(optarg);
            if (preload < 0)
                die("ping: bad preload value.\n");
            if (preload > MAXPRELOAD_USER && getuid() != 0)
                notpermitted();
            // A burst of more requests than there are sequence numbers
            // would have two in flight under each of some numbers.
            if (preload > mx_dup_ck)
                die("ping: preload %d too large: at most %d requests in flight can be told apart.\n", preload,
                    mx_dup_ck);
            break;
        case 'p':
            options |= OPT_PATTERN;
            fill(std::span(outpack).subspan(PATTERN_OFFSET), optarg);
            break;
        case 's':
            datalen = number(optarg);
            if (datalen > MAXDATALEN)
                die("ping: packet size too large.\n");
            if (datalen <= 0)
                die("ping: illegal packet size.\n");
            break;
        case 't':
            sendttl = ttlof(optarg);
            if (sendttl == 0) {
                die("ping: ttl %s out of range\n", optarg);
            }
            break;
        case 'w':
            deadline = number(optarg);
            if (deadline <= 0)
                die("ping: bad deadline.\n");
            break;
        case 'h': // its argument is ignored
        default:  // an unknown letter or a missing argument: getopt has reported it
            usage();
        }
    }
    if (four && six)
        die("ping: -4 and -6 incompatible options.\n");
    argc -= optind;
    argv += optind;
    if (argc != 1)
        usage();
    return argv[0];
}
