// ping: ICMP echo prober.
#include "ping.h"

int main(int argc, char **argv)
{
    startpriv(); // CAP_NET_RAW alone, and no way back to uid 0
    openstd();
    setup(getoptions(argc, argv));
    loop();
}
