// ping: ICMP echo prober.
#include "ping.h"

#include <cstdio>

int main(int argc, char **argv)
{
    startpriv(); // CAP_NET_RAW alone, and no way back to uid 0
    openstd();
    // Every line reaches a pipe or a log as soon as it is whole, in order
    // with the lines of standard error; a flood writes at once (-f).
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    setup(getoptions(argc, argv));
    loop();
}
