// Prober state and the command line.
#include "ping.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

int options;                    // OPT_ bits
int npackets;                   // -c: requests to send, 0 = no limit
int ntransmitted;               // requests sent; low 16 bits = next sequence number
int nreceived;                  // distinct Echo Replies
int nrepeats;                   // duplicate Echo Replies
int timing;                     // 1 when datalen >= 8: round-trip times measured
std::int32_t tmin = 2147483647; // shortest round trip, ms
std::int32_t tmax;              // longest round trip, ms
std::int64_t tsum;              // sum of round trips, ms (signed: a trip time can be negative)
int ntimed;                     // replies whose trip time is in tsum, duplicates included
int datalen = 56;               // ICMP data bytes per request
int interval = 1;               // seconds between requests
std::uint8_t rcvd_tbl[mx_dup_ck / 8]; // duplicate table, one bit per entry
std::uint8_t outpack[OUTPACK_SIZE];   // the outgoing request
sockaddr_in whereto;            // the target
const char *hostname;           // printable name of the target
int ident;                      // ICMP identifier: low 16 bits of the pid
int s;                          // the raw ICMP socket
int preload;                    // -l: requests sent at once before the pacing starts
const char *source;             // -I: interface name or source address, null when not given
int sendttl;                    // -t: time to live of the requests, 0 when not given
int deadline;                   // -w: seconds the run may last from its first request, 0 = no limit

volatile std::sig_atomic_t gotalarm;
volatile std::sig_atomic_t gotint;
int lastwait;

void usage()
{
    std::fputs("usage: ping [-Rdfnqrv] [-c count] [-i wait] [-l preload]\n\t[-p pattern] [-s packetsize] host\n",
               stderr);
    std::exit(1);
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

[[noreturn]] static void fail(const char *msg)
{
    std::fputs(msg, stderr);
    std::exit(1);
}

const char *getoptions(int argc, char **argv)
{
    int ch;
    while ((ch = getopt(argc, argv, "I:Rc:dfh:i:l:np:qrs:t:vw:")) != -1) {
        switch (ch) {
        case 'I': // checked against the host's devices and addresses at start-up
            source = optarg;
            break;
        case 'R':
            options |= OPT_RECORD_ROUTE;
            break;
        case 'c':
            npackets = number(optarg);
            if (npackets <= 0)
                fail("ping: bad number of packets to transmit.\n");
            break;
        case 'd':
            options |= OPT_SO_DEBUG;
            break;
        case 'f':
            if (getuid() != 0) {
                std::fprintf(stderr, "ping: %s\n", std::strerror(EPERM));
                std::exit(1);
            }
            options |= OPT_FLOOD;
            // Whatever an earlier -p echoed goes out first.
            std::fflush(stdout);
            std::setvbuf(stdout, nullptr, _IONBF, 0);
            break;
        case 'i':
            interval = number(optarg);
            if (interval <= 0)
                fail("ping: bad timing interval.\n");
            options |= OPT_INTERVAL;
            break;
        case 'l':
            preload = number(optarg);
            if (preload < 0)
                fail("ping: bad preload value.\n");
            break;
        case 'n':
            options |= OPT_NUMERIC;
            break;
        case 'p':
            options |= OPT_PATTERN;
            fill(std::span(outpack).subspan(PATTERN_OFFSET), optarg);
            break;
        case 'q':
            options |= OPT_QUIET;
            break;
        case 'r':
            options |= OPT_DONT_ROUTE;
            break;
        case 's':
            datalen = number(optarg);
            if (datalen > MAXDATALEN)
                fail("ping: packet size too large.\n");
            if (datalen <= 0)
                fail("ping: illegal packet size.\n");
            break;
        case 't':
            sendttl = number(optarg);
            if (sendttl < 1 || sendttl > 255) {
                std::fprintf(stderr, "ping: ttl %d out of range\n", sendttl);
                std::exit(1);
            }
            break;
        case 'v':
            options |= OPT_VERBOSE;
            break;
        case 'w':
            deadline = number(optarg);
            if (deadline <= 0)
                fail("ping: bad deadline.\n");
            break;
        case 'h': // its argument is ignored
        default:  // an unknown letter or a missing argument: getopt has reported it
            usage();
        }
    }
    argc -= optind;
    argv += optind;
    if (argc != 1)
        usage();
    return argv[0];
}
