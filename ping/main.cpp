// ping: ICMP echo prober.
#include "ping.h"

int main(int argc, char **argv)
{
    setup(getoptions(argc, argv));
    loop();
}
