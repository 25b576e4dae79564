// Prober state and the command line.
#include "ping.h"

#include <cstdio>
#include <cstdlib>

int options;
int npackets;
int ntransmitted;
int nreceived;
int nrepeats;
int timing;
std::int32_t tmin = 2147483647;
std::int32_t tmax;
std::uint32_t tsum;
int datalen = 56;
int interval = 1;
std::uint8_t rcvd_tbl[mx_dup_ck / 8];
std::uint8_t outpack[OUTPACK_SIZE];
sockaddr_in whereto;
const char *hostname;
int ident;
int s;

volatile std::sig_atomic_t gotalarm;
volatile std::sig_atomic_t gotint;
int lastwait;

void usage()
{
    std::fputs("usage: ping [-Rdfnqrv] [-c count] [-i wait] [-l preload]\n\t[-p pattern] [-s packetsize] host\n",
               stderr);
    std::exit(1);
}

const char *getoptions(int argc, char **argv)
{
    if (argc != 2)
        usage();
    return argv[1];
}
