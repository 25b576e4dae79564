/*
 * Gives the scripted peer its IPv6 half: it sets up an addressed TUN device, takes IPv6 datagrams
 * apart and builds the ICMPv6 messages sent back. A run enters at pingpeer6(), which hands
 * opentun6() to runpeer(); with answer6 as the script, an Echo Request then passes through
 * icmp6of() and echobody() to icmp6dgram(). The readers rest on isip6(), so a short or foreign
 * datagram yields -1, an empty view or ::. Building a message ends in fixicmp6(), because the
 * checksum covers the addresses as well.
 */
#include "peer6.h"

#include "link6.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

const in6_addr NET6_LOCAL = addr6("2001:db8::1");
const in6_addr NET6_PEER = addr6("2001:db8::2");
const in6_addr LINK6_LOCAL = addr6("fe80::1");
const in6_addr LINK6_PEER = addr6("fe80::2");

namespace {

constexpr std::size_t IP6_HDR = 40;
constexpr int NXT_ICMP6 = 58;

// Returns false so that it can stand in a chain of || and && tests. Call it straight after the
// failed call, while errno still holds the cause.
bool fail(std::string *why, const std::string &what)
{
    if (why)
        *why = what + ": " + std::strerror(errno);
    return false;
}

void putaddr(Bytes &b, std::size_t off, const in6_addr &a)
{
    std::uint8_t *d = b.data();
    if (d && off + sizeof a <= b.size())
        std::memcpy(d + off, &a, sizeof a);
}

in6_addr getaddr6(const Bytes &ip, std::size_t off)
{
    in6_addr a{};
    if (isip6(ip))
        std::memcpy(&a, ip.data() + off, sizeof a);
    return a;
}

} // namespace

// Waits (at most 2 s) until addr can be a source address: a device just
// brought up takes its addresses as tentative until the kernel has seen
// its link come up, and a tentative address is passed over when a source
// is chosen (nor can a socket be bound to it).
bool usable(const in6_addr &addr, unsigned scope, std::string *why)
{
    const int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return fail(why, "socket");
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = addr;
    a.sin6_scope_id = scope;
    bool ok = false;
    // 400 tries 5 ms apart make the 2 s. Only EADDRNOTAVAIL is waited out; another error ends the
    // loop at once. The port stays 0, so the kernel picks a free one.
    for (int i = 0; i < 400 && !ok; ++i) {
        ok = bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
        if (!ok && errno != EADDRNOTAVAIL)
            break;
        if (!ok)
            sleepms(5);
    }
    if (!ok)
        fail(why, "address " + text6(addr) + " usable");
    close(s);
    return ok;
}

in6_addr addr6(const char *text)
{
    in6_addr a{};
    if (inet_pton(AF_INET6, text, &a) != 1)
        a = in6_addr{};
    return a;
}

std::string text6(const in6_addr &a)
{
    char b[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, b, sizeof b);
    return b;
}

int opentun6(std::string *why, const char *name, int mtu)
{
    int fd = maketun(name, why);
    if (fd < 0)
        return -1;
    // IPv6 on, and no duplicate address detection: the addresses are usable at once.
    const std::string conf = std::string("net/ipv6/conf/") + name + "/";
    setsysctl((conf + "disable_ipv6").c_str(), "0");
    setsysctl((conf + "accept_dad").c_str(), "0");
    int sk = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = sk >= 0 || fail(why, "socket for the device's settings");
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    ifr.ifr_mtu = mtu;
    ok = ok && (ioctl(sk, SIOCSIFMTU, &ifr) == 0 || fail(why, "SIOCSIFMTU"));
    // The MTU and the flags share a union in ifreq, so the MTU must be set before this call
    // overwrites it. Reading the flags first keeps those already set when IFF_UP is added.
    ok = ok && (ioctl(sk, SIOCGIFFLAGS, &ifr) == 0 || fail(why, "SIOCGIFFLAGS"));
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && (ioctl(sk, SIOCSIFFLAGS, &ifr) == 0 || fail(why, "SIOCSIFFLAGS"));
    if (sk >= 0)
        close(sk);
    ok = ok && addaddr6(name, "2001:db8::1", 64, why) && addaddr6(name, "fe80::1", 64, why) &&
         usable(NET6_LOCAL, 0, why) && usable(LINK6_LOCAL, if_nametoindex(name), why);
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

bool isip6(const Bytes &ip) { return ip.size() >= IP6_HDR && ip[0] >> 4 == 6; }
int ip6nxt(const Bytes &ip) { return isip6(ip) ? ip[6] : -1; }
int ip6hlim(const Bytes &ip) { return isip6(ip) ? ip[7] : -1; }
in6_addr ip6src(const Bytes &ip) { return getaddr6(ip, 8); }
in6_addr ip6dst(const Bytes &ip) { return getaddr6(ip, 24); }

// Extension headers are not walked: the message counts only when it directly follows the fixed
// header. The view points into ip and must not outlive it.
std::span<const std::uint8_t> icmp6of(const Bytes &ip)
{
    if (ip6nxt(ip) != NXT_ICMP6)
        return {};
    return std::span<const std::uint8_t>(ip).subspan(IP6_HDR);
}

int icmp6ne16(const Bytes &ip, std::size_t off)
{
    auto m = icmp6of(ip);
    // Testing off first keeps the unsigned subtraction from wrapping. In an 8-byte message off 6
    // is the last that reads; 7 gives -1.
    if (off > m.size() || m.size() - off < 2)
        return -1;
    std::uint16_t v;
    std::memcpy(&v, m.data() + off, 2);
    return v;
}

std::uint16_t icmp6sum(const in6_addr &src, const in6_addr &dst, std::span<const std::uint8_t> msg)
{
    // The pseudo-header is 40 bytes: source at 0, destination at 16, message length at 32, three
    // zero bytes, then the next header at 39. The 16-bit store at 38 writes 0 and 58.
    Bytes pseudo(40 + msg.size(), 0);
    putaddr(pseudo, 0, src);
    putaddr(pseudo, 16, dst);
    put32(pseudo, 32, static_cast<std::uint32_t>(msg.size()));
    put16(pseudo, 38, NXT_ICMP6);
    std::copy(msg.begin(), msg.end(), pseudo.begin() + 40);
    return inetsum(pseudo);
}

bool icmp6sumok(const Bytes &ip)
{
    auto m = icmp6of(ip);
    return m.size() >= 4 && icmp6sum(ip6src(ip), ip6dst(ip), m) == 0;
}

bool isrequest6(const Packet &p)
{
    auto m = icmp6of(p.ip);
    return m.size() >= 8 && m[0] == 128;
}

Bytes ipv6(const in6_addr &src, const in6_addr &dst, int nxt, std::span<const std::uint8_t> payload, int hlim,
           int tc, std::uint32_t flow)
{
    Bytes b(IP6_HDR + payload.size(), 0);
    // Version, traffic class and flow label fill one word: tc 0xb8 with flow 0x12345 gives
    // 0x6b812345. The masks keep an oversized value out of its neighbour's bits.
    put32(b, 0, 6u << 28 | (static_cast<std::uint32_t>(tc) & 0xff) << 20 | (flow & 0xfffff));
    put16(b, 4, static_cast<std::uint16_t>(payload.size()));
    put16(b, 6, static_cast<std::uint16_t>((nxt & 0xff) << 8 | (hlim & 0xff)));
    putaddr(b, 8, src);
    putaddr(b, 24, dst);
    std::copy(payload.begin(), payload.end(), b.begin() + IP6_HDR);
    return b;
}

void fixicmp6(Bytes &ip)
{
    if (icmp6of(ip).size() < 4)
        return;
    // The field must be zero while the sum is taken, or the old checksum would be counted in the
    // new one.
    put16(ip, IP6_HDR + 2, 0);
    put16(ip, IP6_HDR + 2, icmp6sum(ip6src(ip), ip6dst(ip), icmp6of(ip)));
}

Bytes icmp6dgram(const in6_addr &src, const in6_addr &dst, int type, int code, std::span<const std::uint8_t> body,
                 int hlim)
{
    Bytes m(4 + body.size(), 0);
    put16(m, 0, static_cast<std::uint16_t>(type << 8 | (code & 0xff)));
    std::copy(body.begin(), body.end(), m.begin() + 4);
    Bytes ip = ipv6(src, dst, NXT_ICMP6, m, hlim);
    fixicmp6(ip);
    return ip;
}

Bytes echoreply6(const Packet &req, const Echo6 &how)
{
    auto m = icmp6of(req.ip);
    const Bytes body = echobody(m, how.ident, how.seq);
    // A request to a group such as ff02::1 needs how.src, as the default would make the group the
    // reply's source. The pointer is only read during this call.
    const in6_addr src = how.src ? *how.src : ip6dst(req.ip);
    return icmp6dgram(src, ip6src(req.ip), 129, 0, body, how.hlim);
}

Bytes icmp6error(const Bytes &orig, int type, int code, std::uint32_t word, const in6_addr &src, int quote)
{
    // A negative quote takes all of orig, and a larger one than orig is cut to its size. Quoting
    // 48 bytes gives a datagram of 40 + 8 + 48 = 96 bytes.
    std::size_t q = orig.size();
    if (quote >= 0)
        q = std::min(q, static_cast<std::size_t>(quote));
    Bytes body(4 + q, 0);
    put32(body, 0, word);
    std::copy_n(orig.begin(), q, body.begin() + 4);
    return icmp6dgram(src, ip6src(orig), type, code, body);
}

void answer6(Peer &p, const Packet &in)
{
    if (isrequest6(in))
        p.send(echoreply6(in));
}

Outcome pingpeer6(const std::vector<std::string> &args, const Script &script, int timeout_ms, const char *hosts,
                  const std::function<void()> &prepare)
{
    return runpeer(args, script, timeout_ms, hosts, prepare, [](std::string *why) { return opentun6(why); });
}
