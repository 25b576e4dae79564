// The path's MTU: what the kernel knows of it (-M do), and its search by
// bisection (-M probe).
//
// The kernel's path MTU to the target is read on a UDP socket connected to
// the target, bound as the raw socket is (-I): a raw socket that is
// connected would take datagrams from the target alone, and the errors the
// routers send about the requests come from elsewhere.
//
// The probe sends its requests with the Don't Fragment rule set at the
// sizes it chooses, one per interval like any paced run, and decides at
// each request what the next one is: its bounds are the largest size that
// got an answer (lo) and the largest not yet ruled out (hi), at first the
// MTU of the device the requests leave by. An answer raises lo; a
// Fragmentation Needed or Packet Too Big about one of its requests, or a
// send the kernel refuses as too long, lowers hi to the MTU reported, or
// below the size tried when none is; a size whose two requests are both
// left unanswered lowers hi below it too. The next size is hi itself when
// hi was just reported (so a path that keeps its MTU all the way takes a
// single request, one behind a smaller link two), else halfway between
// the bounds. The path's MTU is found when the bounds meet.
#include "ping.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

constexpr int IPV4_HDR = 20;
constexpr int IPV4_RR = 40;       // the record-route block of -R
constexpr int IPV6_HDR = 40;
constexpr int IPV4_MIN_MTU = 68;  // the least MTU a link may have
constexpr int IPV6_MIN_MTU = 1280;
constexpr int TRIES = 2;          // requests per size
constexpr int RECENT = 8;         // the requests whose answers still count
constexpr int FRAG_NEEDED = 4;    // code of Destination Unreachable
constexpr int ICMP_UNREACH = 3;
constexpr int PROTO_ICMP = 1;
constexpr int PROTO_ICMPV6 = 58;

int udp = -1;          // connected to the target; -1 when it could not be
int hdr;               // the IP header of a request
int lo;                // the largest size answered; below the smallest: none
int hi;                // the largest size not ruled out
bool hitold;           // hi was just reported: tried next as it is
int cur;               // the size being tried, 0 before the first
int tries;             // requests sent at cur

// The requests sent last, with their sizes, to read their answers from the
// duplicate table.
struct Sent {
    unsigned seq;
    int size;
};
Sent recent[RECENT];
unsigned nsent;

int smallest() { return hdr + ICMP_MINLEN; }

// -I on the UDP socket as on the raw one: a device to leave by, or a
// source address. What is wrong with it is reported when the raw socket is
// bound.
void bindlike()
{
    sockaddr_in6 a{};
    auto &a4 = reinterpret_cast<sockaddr_in &>(a);
    if (targetfamily == AF_INET && inet_pton(AF_INET, source, &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        bind(udp, reinterpret_cast<const sockaddr *>(&a4), sizeof a4);
    } else if (targetfamily == AF_INET6 && inet_pton(AF_INET6, source, &a.sin6_addr) == 1) {
        a.sin6_family = AF_INET6;
        a.sin6_scope_id = whereto6.sin6_scope_id;
        bind(udp, reinterpret_cast<const sockaddr *>(&a), sizeof a);
    } else {
        raisepriv();
        setsockopt(udp, SOL_SOCKET, SO_BINDTODEVICE, source, static_cast<socklen_t>(std::min(std::strlen(source), std::size_t{IFNAMSIZ - 1}) + 1));
        lowerpriv();
    }
}

// The MTU of the device whose address the socket sends from; -1 when none has it.
int devicemtu()
{
    sockaddr_in6 me{};
    socklen_t len = sizeof me;
    if (udp < 0 || getsockname(udp, reinterpret_cast<sockaddr *>(&me), &len) < 0)
        return -1;
    const auto &me4 = reinterpret_cast<const sockaddr_in &>(me);
    ifaddrs *list;
    if (getifaddrs(&list) < 0)
        return -1;
    int mtu = -1;
    for (const ifaddrs *i = list; i && mtu < 0; i = i->ifa_next) {
        if (!hasaddress(i, targetfamily, targetfamily == AF_INET6 ? static_cast<const void *>(&me.sin6_addr)
                                                                   : &me4.sin_addr))
            continue;
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", i->ifa_name);
        if (ioctl(udp, SIOCGIFMTU, &ifr) == 0)
            mtu = ifr.ifr_mtu;
    }
    freeifaddrs(list);
    return mtu;
}

void lower(int mtu)
{
    if (mtu < hi) {
        hi = mtu;
        hitold = true;
    }
}

// A request of size was found too long; mtu is the MTU reported, -1 for
// none. One below what a link of the family may have is none: the search
// goes on by halves.
void toolong(int size, int mtu)
{
    if (mtu >= (targetfamily == AF_INET6 ? IPV6_MIN_MTU : IPV4_MIN_MTU) && mtu < size) {
        lower(mtu);
        return;
    }
    lower(size - 1);
    hitold = false;
}

// The size of a recent request; 0 when it is not one of them.
int sizeat(unsigned seq)
{
    for (const Sent &r : recent)
        if (r.size && r.seq == seq)
            return r.size;
    return 0;
}

// The answers to the recent requests raise lo.
void answers()
{
    for (const Sent &r : recent)
        if (r.size > lo && replied(r.seq))
            lo = r.size;
    if (hi < lo) // an answer outweighs a silence
        hi = lo;
}

const char *target()
{
    return targetfamily == AF_INET6 ? numeric6(whereto6) : numeric(whereto.sin_addr);
}

} // namespace

void pmtuopen()
{
    if (prober != PMTU_DO && prober != PMTU_PROBE)
        return;
    if (prober == PMTU_PROBE && (options & OPT_FLOOD)) {
        die("ping: -f and -M probe incompatible options.\n");
    }
    udp = socket(targetfamily, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp >= 0 && source)
        bindlike();
    const int first = kernelmtu(); // connects it
    if (prober != PMTU_PROBE)
        return;
    const int upper = devicemtu();
    pmtustart(targetfamily == AF_INET6 ? IPV6_HDR : IPV4_HDR + ((options & OPT_RECORD_ROUTE) ? IPV4_RR : 0),
              upper > 0 ? upper : first);
    preload = 0; // every request is one of the probe's
}

void pmtustart(int hdrlen, int upper)
{
    hdr = hdrlen;
    lo = smallest() - 1;
    hi = upper;
    if (hi <= 0 || hi > hdr + ICMP_MINLEN + MAXDATALEN)
        hi = hdr + ICMP_MINLEN + MAXDATALEN;
    hitold = true;
    cur = tries = 0;
    nsent = 0;
    for (Sent &r : recent)
        r = Sent{};
    // The buffers are made for the largest.
    datalen = hi - hdr - ICMP_MINLEN;
}

int kernelmtu()
{
    if (udp < 0)
        return -1;
    // Connected again, so the route is looked up afresh with what the
    // kernel has learnt since.
    sockaddr_in6 to{};
    std::memcpy(&to, dest, std::min<std::size_t>(destlen, sizeof to));
    to.sin6_port = htons(9);
    connect(udp, reinterpret_cast<const sockaddr *>(&to), destlen);
    int mtu = -1;
    socklen_t len = sizeof mtu;
    const bool six = targetfamily == AF_INET6;
    if (getsockopt(udp, six ? IPPROTO_IPV6 : IPPROTO_IP, six ? IPV6_MTU : IP_MTU, &mtu, &len) < 0 || mtu <= 0)
        return -1;
    return mtu;
}

[[gnu::cold, gnu::noinline]] void msgsize(int cc)
{
    if (prober == PMTU_PROBE) {
        toolong(cc + hdr, kernelmtu());
        return;
    }
    const int mtu = kernelmtu();
    if (prober == PMTU_DO && mtu > 0)
        warn("ping: path MTU to %s is %d bytes\n", target(), mtu);
}

[[gnu::cold, gnu::noinline]] void pmtuerror(std::span<const std::uint8_t> icp)
{
    if (!has(icp, 0, ICMP_MINLEN))
        return;
    const bool six = targetfamily == AF_INET6;
    std::int64_t mtu;
    std::span<const std::uint8_t> ip = icp.subspan(ICMP_MINLEN); // the quoted request
    std::size_t at;                                             // its ICMP message
    if (six) {
        in6_addr dst;
        if (get8(icp, 0) != ICMP6_PACKET_TOO_BIG || get8(ip, 6) != PROTO_ICMPV6 || !has(ip, 24, sizeof dst))
            return;
        std::memcpy(&dst, ip.data() + 24, sizeof dst);
        if (std::memcmp(&dst, &whereto6.sin6_addr, sizeof dst) != 0)
            return;
        mtu = getbe32(icp, 4);
        at = IPV6_HDR;
    } else {
        std::uint32_t dst;
        if (get8(icp, 0) != ICMP_UNREACH || get8(icp, 1) != FRAG_NEEDED || get8(ip, 9) != PROTO_ICMP ||
            !getaddr(ip, 16, dst) || dst != whereto.sin_addr.s_addr)
            return;
        mtu = getbe16(icp, 6);
        at = static_cast<std::size_t>(get8(ip, 0) & 0x0f) * 4;
    }
    if (get8(ip, at) != echotype || getne16(ip, at + 4) != (ident & 0xffff))
        return;
    const int seq = getne16(ip, at + 6);
    const int size = seq < 0 ? 0 : sizeat(static_cast<unsigned>(seq));
    if (size)
        toolong(size, mtu > 0 && mtu < size ? static_cast<int>(mtu) : -1);
}

bool pmtunext()
{
    answers();
    if (cur) {
        if (lo >= cur)
            tries = TRIES; // answered: on to the next size
        else if (hi < cur)
            tries = TRIES; // ruled out
        else if (tries >= TRIES) { // both left unanswered
            lower(cur - 1);
            hitold = false;
        }
    }
    if (lo >= hi || hi < smallest())
        return false;
    if (!cur || tries >= TRIES) {
        cur = hitold ? hi : lo + (hi - lo + 1) / 2;
        hitold = false;
        tries = 0;
    }
    ++tries;
    datalen = cur - hdr - ICMP_MINLEN;
    recent[nsent % RECENT] = Sent{static_cast<unsigned>(static_cast<std::uint16_t>(ntransmitted)), cur};
    ++nsent;
    return true;
}

int pmtuend()
{
    answers();
    const bool found = lo >= smallest() && lo >= hi;
    if (found)
        std::printf("path MTU to %s: %d bytes\n", target(), lo);
    return found ? 0 : 1;
}
