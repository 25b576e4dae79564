// The refusals of start-up that both families share, each with its one
// text (unknown host, interface, source address, the Don't Fragment rule),
// and the few small steps both families' start-up take: the target's name
// kept, whether a device has an address, an int socket option.
//
// setup.cpp, setup6.cpp, pmtu.cpp and the receive path call in here; this
// file calls nothing of theirs. The start-up steps themselves and the
// failures that only one step meets are in setup.cpp and setup6.cpp.
#include "ping.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <ifaddrs.h>
#include <sys/socket.h>

static char hnamebuf[64]; // official name of a target found by name

void unknownhost(const char *target)
{
    die("ping: unknown host %s\n", target);
}

void badinterface(const char *device, int err)
{
    die("ping: interface %s: %s\n", device, std::strerror(err));
}

void badsource(const char *what, int err)
{
    die("ping: source address %s: %s\n", what, std::strerror(err));
}

void dontfragfailed()
{
    fatal("ping: -M");
}

void keepname(const char *name)
{
    std::size_t n = std::min(std::strlen(name), sizeof hnamebuf - 1);
    std::memcpy(hnamebuf, name, n);
    hnamebuf[n] = '\0';
    hostname = hnamebuf;
}

bool hasaddress(const ifaddrs *i, int family, const void *addr)
{
    if (!i->ifa_addr || i->ifa_addr->sa_family != family)
        return false;
    // Copied out: the list's address need not be aligned for one.
    sockaddr_in6 a;
    if (family == AF_INET6) {
        std::memcpy(&a, i->ifa_addr, sizeof a);
        return std::memcmp(&a.sin6_addr, addr, sizeof a.sin6_addr) == 0;
    }
    sockaddr_in a4;
    std::memcpy(&a4, i->ifa_addr, sizeof a4);
    return std::memcmp(&a4.sin_addr, addr, sizeof a4.sin_addr) == 0;
}

int setint(int level, int name, int value)
{
    return setsockopt(s, level, name, &value, sizeof value);
}
