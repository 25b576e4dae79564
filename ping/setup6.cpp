// Start-up steps of an IPv6 target: its address and scope, what it
// refuses, its source address and the options of its raw ICMPv6 socket.
#include "ping.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <sys/socket.h>

namespace {

constexpr int ECHO_REPLY = 129;

// An address that is only meaningful on one link: it needs a device.
bool scoped(const in6_addr &a)
{
    return IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a);
}

// A device named by its name or its index; 0 when there is none.
unsigned deviceof(const char *name)
{
    const unsigned index = if_nametoindex(name);
    if (index != 0 || !*name)
        return index;
    unsigned long n = 0;
    for (const char *p = name; *p; ++p) {
        if (*p < '0' || *p > '9' || n > 0xffffffffUL / 10)
            return 0;
        n = n * 10 + static_cast<unsigned long>(*p - '0');
    }
    char buf[IF_NAMESIZE];
    return n <= 0xffffffffUL && if_indextoname(static_cast<unsigned>(n), buf) ? static_cast<unsigned>(n) : 0;
}

const char *typedscope; // the target's scope as typed after its %, null when it came otherwise

// The device of a scope, by the name it was typed with, or its name.
const char *scopename()
{
    static char name[IF_NAMESIZE];
    if (typedscope)
        return typedscope;
    return if_indextoname(whereto6.sin6_scope_id, name) ? name : "?";
}

// The device that has the address a: prefer when it is one of those that
// have it, else the first; 0 when none has it (or the devices cannot be
// listed).
unsigned devicewith(const in6_addr &a, unsigned prefer)
{
    ifaddrs *list;
    if (getifaddrs(&list) != 0)
        return 0;
    unsigned found = 0;
    for (const ifaddrs *i = list; i; i = i->ifa_next) {
        if (!hasaddress(i, AF_INET6, &a))
            continue;
        const unsigned index = if_nametoindex(i->ifa_name);
        if (index == prefer || !found)
            found = index;
        if (index == prefer)
            break;
    }
    freeifaddrs(list);
    return found;
}

// The target's scope and -I name two devices.
[[noreturn]] void scopesdiffer(const char *named)
{
    die("ping: scope %s and interface %s differ.\n", scopename(), named);
}

// A scoped target with -I: the requests would leave by the scope's device
// while the socket hears only on the device of -I, so every reply would go
// by. Refused when they name two devices: -I with a device, or with a
// link-local address (of its own scope, or else of the device that has
// it). A global source address is no device: the kernel sends from it by
// the scope's device, and the reply comes back to it there.
void checkscope()
{
    in_addr a4;
    sockaddr_in6 a6;
    unsigned device;
    const char *named;
    char name[IF_NAMESIZE];
    if (inet_pton(AF_INET, source, &a4) == 1)
        return; // refused as the other family when it is bound
    if (literal6(source, a6)) {
        if (!IN6_IS_ADDR_LINKLOCAL(&a6.sin6_addr))
            return;
        if (a6.sin6_scope_id) {
            device = a6.sin6_scope_id;
            named = std::strchr(source, '%') + 1;
        } else {
            // Not on any device: refused when it is bound.
            device = devicewith(a6.sin6_addr, whereto6.sin6_scope_id);
            named = device && if_indextoname(device, name) ? name : nullptr;
            if (!named)
                return;
        }
    } else {
        device = if_nametoindex(source);
        named = source;
        if (device == 0)
            return; // reported as unknown when it is bound
    }
    if (device == whereto6.sin6_scope_id)
        return;
    scopesdiffer(named);
}

} // namespace

bool literal6(const char *text, sockaddr_in6 &a)
{
    // The address up to the scope, which follows a %.
    char addr[INET6_ADDRSTRLEN];
    std::size_t n = 0;
    for (; text[n] && text[n] != '%'; ++n) {
        if (n + 1 >= sizeof addr)
            return false;
        addr[n] = text[n];
    }
    addr[n] = '\0';
    const char *pct = text[n] ? text + n : nullptr;
    a = sockaddr_in6{};
    a.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, addr, &a.sin6_addr) != 1)
        return false;
    if (pct) {
        a.sin6_scope_id = deviceof(pct + 1);
        if (a.sin6_scope_id == 0)
            badinterface(pct + 1, ENODEV);
    }
    return true;
}

bool resolve6(const char *target, bool byname)
{
    sockaddr_in6 a;
    if (literal6(target, a)) {
        hostname = target;
        const char *pct = std::strchr(target, '%');
        typedscope = pct ? pct + 1 : nullptr;
    } else {
        if (!byname)
            return false;
        addrinfo hints{};
        hints.ai_family = AF_INET6;
        hints.ai_socktype = SOCK_RAW;
        hints.ai_flags = AI_CANONNAME;
        addrinfo *res = nullptr;
        if (getaddrinfo(target, nullptr, &hints, &res) != 0 || !res)
            return false;
        std::memcpy(&a, res->ai_addr, sizeof a);
        keepname(res->ai_canonname ? res->ai_canonname : target);
        freeaddrinfo(res);
    }
    // An IPv4-mapped address (::ffff:192.0.2.1) is the IPv4 host: an IPv6
    // socket could send it nothing.
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
        if (askfamily == AF_INET6)
            unknownhost(target);
        // Its scope is the device the requests go by, as -I names one.
        if (typedscope) {
            static char device[IF_NAMESIZE];
            if_indextoname(a.sin6_scope_id, device);
            if (source && std::strcmp(source, device) != 0)
                scopesdiffer(source);
            source = device;
        }
        whereto = sockaddr_in{};
        whereto.sin_family = AF_INET;
        std::memcpy(&whereto.sin_addr, a.sin6_addr.s6_addr + 12, sizeof whereto.sin_addr);
        return true;
    }
    if (askfamily == AF_INET)
        unknownhost(target);
    whereto6 = a;
    targetfamily = AF_INET6;
    dest = reinterpret_cast<const sockaddr *>(&whereto6);
    destlen = sizeof whereto6;
    return true;
}

void checktarget6()
{
    if (options & OPT_RECORD_ROUTE) {
        die("ping: record route is not available for IPv6.\n");
    }
    if (options & OPT_BROADCAST) {
        die("ping: -b is for IPv4 broadcast; use a multicast address for IPv6.\n");
    }
    if (!scoped(whereto6.sin6_addr))
        return;
    if (whereto6.sin6_scope_id != 0) {
        if (source)
            checkscope();
        return;
    }
    // -I with a device gives the scope; an address does not.
    in_addr a4;
    sockaddr_in6 a6;
    if (source && inet_pton(AF_INET, source, &a4) != 1 && !literal6(source, a6)) {
        whereto6.sin6_scope_id = deviceof(source);
        if (whereto6.sin6_scope_id == 0)
            badinterface(source, ENODEV);
        return;
    }
    die("ping: %s: link-local or multicast target without an interface (use -I or %%scope)\n",
                 hostname);
}

// Only a unicast address of this host is a source; a link-local one given
// without a scope takes the target's.
void bindaddress6(const char *what, const sockaddr_in6 &a)
{
    sockaddr_in6 sin6 = a;
    if (IN6_IS_ADDR_MULTICAST(&sin6.sin6_addr) || IN6_IS_ADDR_UNSPECIFIED(&sin6.sin6_addr))
        badsource(what, EADDRNOTAVAIL);
    if (IN6_IS_ADDR_LINKLOCAL(&sin6.sin6_addr) && sin6.sin6_scope_id == 0)
        sin6.sin6_scope_id = whereto6.sin6_scope_id;
    if (bind(s, reinterpret_cast<const sockaddr *>(&sin6), sizeof sin6) < 0)
        badsource(what, errno);
}

void setoptions6()
{
    // Outside verbose mode only Echo Replies; with it everything but the
    // link's housekeeping, which the kernel sends and answers on its own.
    icmp6_filter filter;
    if (options & OPT_VERBOSE) {
        ICMP6_FILTER_SETPASSALL(&filter);
        for (int type = 0; type < 256; ++type)
            if (housekeeping(type))
                ICMP6_FILTER_SETBLOCK(type, &filter);
    } else {
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ECHO_REPLY, &filter);
        if (prober == PMTU_PROBE)
            ICMP6_FILTER_SETPASS(ICMP6_PACKET_TOO_BIG, &filter);
    }
    setsockopt(s, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    // -M as for IPv4. Under do and probe the rule alone keeps the kernel
    // from fragmenting a request; IPV6_DONTFRAG says so too where the
    // system has it (qemu-user refuses it).
    constexpr int rule[] = {-1, IPV6_PMTUDISC_DO, IPV6_PMTUDISC_DONT, IPV6_PMTUDISC_PROBE};
    if (prober != PMTU_WANT && setint(IPPROTO_IPV6, IPV6_MTU_DISCOVER, rule[prober]) < 0)
        dontfragfailed();
    if (prober == PMTU_DO || prober == PMTU_PROBE)
        setint(IPPROTO_IPV6, IPV6_DONTFRAG, 1);
    // The hop limit of each datagram, as ancillary data of its receive.
    setint(IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1);
}
