// ping: ICMP echo prober.
#include "ping.h"

int main(int argc, char **argv)
{
    openstd();
    lowerpriv(); // nothing is read from outside with privilege
    setup(getoptions(argc, argv));
    loop();
}
