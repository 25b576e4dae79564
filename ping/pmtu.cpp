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
// each request what the next one is. Its bounds are the largest size that
// got an answer (lo) and the largest not yet ruled out (hi), at first the
// MTU of the device the requests leave by. An answer raises lo; a size
// fails, and hi goes below it, when a Fragmentation Needed or Packet Too
// Big comes about one of its requests, when the kernel refuses to send it
// as too long, or when its two requests are both left unanswered. An
// answer above hi shows that what ruled the sizes out was wrong (a
// forged message, lost replies): hi goes back up to the device's MTU.
//
// The MTU a message or a refusal names is a hint, never a bound: it is the
// next size tried, and when it is answered the size above it is tried
// next. The path's MTU is found when lo is the device's MTU (the kernel
// sends nothing larger), or when lo was answered and the size above it
// then failed, with requests sent after lo's answer came: a failure from
// before it, or a reply lost on a clean path, proves nothing. So a path
// that keeps its MTU all the way takes a single request; one behind a
// router that names its smaller link three (the device's MTU, the MTU
// named, one byte more); a silent one some two requests a bit of the
// range. When the device's MTU is larger than the largest request there
// is (loopback's), an answer to that request is all the probe can find.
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
int device;            // the device's MTU; 0 when unknown
int upper;             // the largest size tried: the device's MTU or the largest request
int lo;                // the largest size answered; below the smallest: none
int hi;                // the largest size not ruled out
int hint;              // a size named by a message or a refusal, to try next; 0 for none
int cur;               // the size being tried, 0 before the first
int base;              // lo when cur was chosen
int tries;             // requests sent at cur
bool failed;           // cur has failed: a message or a refusal about one of its requests
bool ruled;            // cur is ruled out by a message about an older request
bool followed;         // cur was a hint: when it is answered, the size above it is next
bool proven;           // lo + 1 failed after lo was answered
unsigned epoch;        // counts the choices of cur

// The requests sent last, with their sizes, to read their answers from the
// duplicate table, and the choice of cur they were sent for.
struct Sent {
    unsigned seq;
    int size;
    unsigned epoch;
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

// A request of size failed (its epoch tells whether it was sent for the
// size being tried now); mtu is the MTU reported, -1 for none. One below
// what a link of the family may have, or not below the size, is none.
void toolong(int size, unsigned sent, int mtu)
{
    if (size <= lo) // an answer outweighs a message
        return;
    if (size - 1 < hi)
        hi = size - 1;
    if (size == cur && sent == epoch)
        failed = true;
    else if (size <= cur)
        ruled = true;
    if (mtu >= (targetfamily == AF_INET6 ? IPV6_MIN_MTU : IPV4_MIN_MTU) && mtu < size && mtu > hint)
        hint = mtu;
}

// The recent request seq; null when it is not one of them.
const Sent *sentas(unsigned seq)
{
    for (const Sent &r : recent)
        if (r.size && r.seq == seq)
            return &r;
    return nullptr;
}

// The answers to the recent requests raise lo.
void answers()
{
    for (const Sent &r : recent)
        if (r.size > lo && replied(r.seq)) {
            lo = r.size;
            proven = false;
        }
    if (hi < lo) // an answer outweighs what ruled it out
        hi = upper;
}

// Whether the search has found the path's MTU.
bool found()
{
    return lo >= smallest() && (lo >= upper || proven);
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
    pmtustart(targetfamily == AF_INET6 ? IPV6_HDR : IPV4_HDR + ((options & OPT_RECORD_ROUTE) ? IPV4_RR : 0),
              devicemtu());
    if (!device && first > 0 && first < upper)
        hint = first; // what the route says, for want of the device's
    preload = 0; // every request is one of the probe's
}

void pmtustart(int hdrlen, int mtu)
{
    hdr = hdrlen;
    device = mtu > 0 ? mtu : 0;
    upper = hdr + ICMP_MINLEN + MAXDATALEN;
    if (device && device < upper)
        upper = device;
    lo = smallest() - 1;
    hi = upper;
    hint = upper; // tried first
    cur = base = tries = 0;
    failed = ruled = followed = proven = false;
    epoch = 0;
    nsent = 0;
    for (Sent &r : recent)
        r = Sent{};
    // The buffers are made for the largest.
    datalen = upper - hdr - ICMP_MINLEN;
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
        const int named = kernelmtu();
        // The device's MTU may have shrunk: then it is the bound.
        const int now = devicemtu();
        if (now > 0 && now < upper) {
            device = upper = now;
            if (hi > upper)
                hi = upper;
        }
        toolong(cc + hdr, epoch, named);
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
    const Sent *r = seq < 0 ? nullptr : sentas(static_cast<unsigned>(seq));
    if (r)
        toolong(r->size, r->epoch, mtu > 0 && mtu < r->size ? static_cast<int>(mtu) : -1);
}

bool pmtunext()
{
    answers();
    bool next = !cur;
    if (cur && lo >= cur) { // answered
        next = true;
    } else if (cur && (failed || tries >= TRIES || ruled)) {
        // Failed: by a message or a refusal, or both requests unanswered;
        // or ruled out by a message about an older request.
        if (hi >= cur)
            hi = cur - 1;
        if ((failed || tries >= TRIES) && cur == lo + 1 && base == lo)
            proven = true;
        next = true;
    }
    if (found() || hi < smallest())
        return false;
    if (next) {
        const bool above = followed && lo == cur; // a hint answered
        followed = false;
        if (hint > lo && hint <= hi) {
            cur = hint;
            followed = true;
        } else if (above || lo >= hi)
            cur = lo + 1; // lo is to be proven
        else
            cur = lo + (hi - lo + 1) / 2;
        hint = 0;
        base = lo;
        tries = 0;
        failed = ruled = false;
        ++epoch;
    }
    ++tries;
    datalen = cur - hdr - ICMP_MINLEN;
    recent[nsent % RECENT] = Sent{static_cast<unsigned>(static_cast<std::uint16_t>(ntransmitted)), cur, epoch};
    ++nsent;
    return true;
}

int pmtuend()
{
    answers();
    if (!found())
        return 1;
    // Without a proof from above, the device's MTU or the largest request
    // is the bound; only the device's is the path's MTU.
    if (!proven && device != upper)
        std::printf("path MTU to %s: at least %d bytes\n", target(), lo);
    else
        std::printf("path MTU to %s: %d bytes\n", target(), lo);
    return 0;
}
