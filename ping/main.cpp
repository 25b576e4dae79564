// ping: ICMP echo prober.
#include "ping.h"

#include <cstdio>

int main(int argc, char **argv)
{
    // Not cold code, as the rest of the start is: every path of main runs
    // through these two, and a call to cold code on every path makes the
    // compiler take the whole of main for cold, the flood inlined in it.
    startpriv(); // CAP_NET_RAW alone, and no way back to uid 0
    openstd();
    // Every line reaches a pipe or a log as soon as it is whole, in order
    // with the lines of standard error; a flood writes at once (-f).
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Ctrl-C reaches the prober however it was started: a mask that left
    // SIGINT blocked (exec keeps it) would hold it off through the lookups
    // of the start and, once it is caught, through every wait.
    sigset_t intr;
    sigemptyset(&intr);
    sigaddset(&intr, SIGINT);
    sigprocmask(SIG_UNBLOCK, &intr, nullptr);
    setup(getoptions(argc, argv));
    loop();
}
