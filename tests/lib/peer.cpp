/*
 * Stands in for the remote end of a network link: a TUN device hands it the datagrams the kernel
 * routes there, and what it writes back arrives as if from the wire. serve() drives a run in one
 * thread: each pass carries out the due items of the Peer's queue, checks whether the child has
 * ended, then polls and records arrivals, passing each to the script. Scripts normally act by
 * queueing on the Peer, so their replies go out on a later pass. The builders and readers work on
 * plain byte vectors and need no device. runpeer() ties it together inside a fresh network
 * namespace.
 */
#include "peer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::size_t READ_MAX = 65536 + 64;   // larger than any IPv4 datagram
constexpr int READS_PER_PASS = 512;            // bounded drain of the device per pass
constexpr int POLL_MAX_MS = 5;                 // how soon the end of the child is noticed

// Reads errno, so it must be called before anything else, such as close(), can change it. The
// constant false lets a caller report and return in one statement.
bool fail(std::string *why, const char *what)
{
    if (why)
        *why = std::string(what) + ": " + std::strerror(errno);
    return false;
}

bool ifioctl(int fd, unsigned long req, ifreq &ifr, std::string *why, const char *what)
{
    if (ioctl(fd, req, &ifr) == 0)
        return true;
    return fail(why, what);
}

// Built as a sockaddr_in and copied over, because ifreq holds the generic sockaddr; the port stays
// zero.
sockaddr inaddr(std::uint32_t a)
{
    sockaddr sa{};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(a);
    std::memcpy(&sa, &sin, sizeof sin);
    return sa;
}

// The ok && chain stops at the first request that fails, so why keeps that reason, and the socket
// is closed on either path.
bool configure(const char *name, std::uint32_t local, std::string *why)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(why, "socket for the device's settings");
    // The address, netmask, MTU and flags share one union inside ifreq. Each value is therefore
    // filled in just before its own request, while the name beside the union stays valid
    // throughout.
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    ifr.ifr_addr = inaddr(local);
    bool ok = ifioctl(fd, SIOCSIFADDR, ifr, why, "SIOCSIFADDR");
    ifr.ifr_netmask = inaddr(0xffffff00);
    ok = ok && ifioctl(fd, SIOCSIFNETMASK, ifr, why, "SIOCSIFNETMASK");
    ifr.ifr_mtu = TUN_MTU;
    ok = ok && ifioctl(fd, SIOCSIFMTU, ifr, why, "SIOCSIFMTU");
    // The current flags are fetched first so that setting IFF_UP keeps the others. The device
    // comes up last, with its address and MTU already in place.
    ok = ok && ifioctl(fd, SIOCGIFFLAGS, ifr, why, "SIOCGIFFLAGS");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ifioctl(fd, SIOCSIFFLAGS, ifr, why, "SIOCSIFFLAGS");
    close(fd);
    return ok;
}

// Writes through data() with the bound checked: GCC 12 sees a possible null
// in a freshly sized vector's operator[] and warns.
void put8(Bytes &b, std::size_t off, std::uint8_t v)
{
    std::uint8_t *d = b.data();
    if (d && off < b.size())
        d[off] = v;
}

std::uint32_t get32(const Bytes &b, std::size_t off)
{
    if (b.size() < off + 4)
        return 0;
    return std::uint32_t{b[off]} << 24 | std::uint32_t{b[off + 1]} << 16 | std::uint32_t{b[off + 2]} << 8 |
           b[off + 3];
}

// The child has ended (it is left unreaped, for reap()).
bool ended(pid_t pid)
{
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0)
        return errno != EINTR;   // no such child: nothing left to wait for
    return info.si_pid == pid;
}

// An IPv4 datagram, or an IPv6 one other than the link's housekeeping:
// Neighbor Discovery and multicast listener messages (ICMPv6 types 130 to
// 137 and 143; the listener reports come behind a hop-by-hop header), which
// the kernel sends on its own and no test asks about.
bool wanted(const std::uint8_t *b, std::size_t n)
{
    if (n >= 20 && b[0] >> 4 == 4)
        return true;
    if (n < 40 || b[0] >> 4 != 6)
        return false;
    if (b[6] == 0) // hop-by-hop options: a listener report
        return false;
    // Next header 58 is ICMPv6, whose type is byte 40, right after the fixed 40-byte header.
    // Anything else is kept, and so is an ICMPv6 datagram too short to have a type byte.
    if (b[6] != 58 || n < 41)
        return true;
    const int type = b[40];
    return !((type >= 130 && type <= 137) || type == 143);
}

// Reads what the device holds now, at most READS_PER_PASS datagrams;
// scripts each one when script is set.
void drain(Peer &p, const Script *script)
{
    thread_local std::uint8_t buf[READ_MAX];
    for (int i = 0; i < READS_PER_PASS; ++i) {
        ssize_t n = read(p.tun, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // The device is non-blocking, so EAGAIN is the normal end of a drain. Other errors are
        // noted in trouble for the test to see, and the run goes on.
        if (n < 0) {
            if (errno != EAGAIN)
                p.trouble += std::string("read: ") + std::strerror(errno) + "\n";
            return;
        }
        if (!wanted(buf, static_cast<std::size_t>(n)))
            continue;
        Packet in;
        in.ip.assign(buf, buf + n);
        in.ms = nowms();
        // Recorded before the script runs, so a script that looks at p.got finds the current
        // datagram last. It is handed the local copy, which stays valid if p.got grows.
        p.got.push_back(in);
        if (script && *script)
            (*script)(p, in);
    }
}

// Carries out every queued item that is due, in the order queued; returns
// the time of the next one still waiting (or -1 when none).
long long flush(Peer &p, long long now)
{
    long long next = -1;
    std::vector<Peer::Due> later;
    std::vector<Peer::Due> due;
    for (auto &d : p.queue)
        (d.at <= now ? due : later).push_back(std::move(d));
    p.queue = std::move(later);
    for (auto &d : due) {
        if (d.sig) {
            if (p.child > 0 && kill(p.child, d.sig) == 0)
                p.signalled.push_back(nowms());
            else
                p.trouble += std::string("kill: ") + std::strerror(errno) + "\n";
            continue;
        }
        ssize_t n = write(p.tun, d.dgram.data(), d.dgram.size());
        if (n != static_cast<ssize_t>(d.dgram.size()))
            p.trouble += "write of " + std::to_string(d.dgram.size()) + " bytes: " +
                         (n < 0 ? std::strerror(errno) : std::to_string(n)) + "\n";
    }
    // Due times need not be sorted, so the earliest one is searched for; serve() uses it to
    // shorten its poll.
    for (const auto &d : p.queue)
        if (next < 0 || d.at < next)
            next = d.at;
    return next;
}

} // namespace

int maketun(const char *name, std::string *why)
{
    // Non-blocking, because drain() and queries() read until the device reports EAGAIN;
    // close-on-exec, so the programs under test do not inherit the device and keep it alive.
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fail(why, "open /dev/net/tun");
        return -1;
    }
    ifreq ifr{};
    // Without IFF_NO_PI each read would begin with four bytes of packet information, and the
    // readers here expect the IP version in byte 0.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        fail(why, "TUNSETIFF");
        close(fd);
        return -1;
    }
    return fd;
}

int opentun(std::string *why, const char *name, std::uint32_t local)
{
    int fd = maketun(name, why);
    if (fd < 0)
        return -1;
    // Nothing of IPv6 on the device, and replies from any source accepted.
    std::string v6 = std::string("net/ipv6/conf/") + name + "/disable_ipv6";
    // The per-device settings exist under /proc/sys once the device does, so this follows
    // maketun(). It precedes configure(), which brings the device up, so that IPv6 is off by then.
    // The results are ignored: a kernel without IPv6 has no such file.
    setsysctl(v6.c_str(), "1");
    std::string rp = std::string("net/ipv4/conf/") + name + "/rp_filter";
    // The kernel applies the stricter of the "all" value and the device's own, so both must be 0.
    setsysctl("net/ipv4/conf/all/rp_filter", "0");
    setsysctl(rp.c_str(), "0");
    if (!configure(name, local, why)) {
        close(fd);
        return -1;
    }
    return fd;
}

// For two addresses the length is 3 + 8 = 11 and the pointer 12. A pointer greater than the length
// tells routers that no slot is left, so they add nothing.
Bytes fullrr(const std::vector<const char *> &addrs)
{
    Bytes o{7, static_cast<std::uint8_t>(3 + 4 * addrs.size()), static_cast<std::uint8_t>(4 + 4 * addrs.size())};
    for (const char *a : addrs) {
        const std::uint32_t v = addr4(a);
        for (int sh = 24; sh >= 0; sh -= 8)
            o.push_back(static_cast<std::uint8_t>(v >> sh));
    }
    return o;
}

int deadnameserver(std::string *why, const char *resolvopts)
{
    std::string conf = "nameserver " + dotted(DNS_SERVER) + "\n";
    if (resolvopts)
        conf += std::string("options ") + resolvopts + "\n";
    // Both files are overlaid before the device is made, so a failure here leaves no descriptor to
    // close.
    if (!overlay("/etc/resolv.conf", conf, why) || !overlay("/etc/nsswitch.conf", "hosts: files dns\n", why))
        return -1;
    return opentun(why, DNS_DEVICE, DNS_LOCAL);
}

std::vector<std::string> queries(int fd)
{
    constexpr std::size_t UDP_HEADER = 8, DNS_HEADER = 12;
    constexpr int DNS_PORT = 53;
    std::vector<std::string> names;
    thread_local std::uint8_t buf[READ_MAX];
    for (int i = 0; i < READS_PER_PASS; ++i) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        Bytes ip(buf, buf + n);
        const auto udp = icmpof(ip); // whatever follows the IP header
        // A malformed IP header gives an empty view, so the size test rejects it before the port
        // bytes are read.
        if (ipproto(ip) != IPPROTO_UDP || udp.size() < UDP_HEADER + DNS_HEADER ||
            (udp[2] << 8 | udp[3]) != DNS_PORT)
            continue;
        // The question's labels, each a length byte and that many bytes,
        // up to the empty one; a label that runs past the datagram ends it.
        std::string name;
        for (std::size_t p = UDP_HEADER + DNS_HEADER; p < udp.size() && udp[p] != 0;) {
            const std::size_t len = udp[p];
            // A label holds at most 63 bytes; larger length bytes mark compression pointers, which
            // are not followed. The labels gathered up to that point are still reported as the
            // name.
            if (len > 63 || p + 1 + len > udp.size())
                break;
            if (!name.empty())
                name += '.';
            name.append(reinterpret_cast<const char *>(udp.data() + p + 1), len);
            p += 1 + len;
        }
        names.push_back(name);
    }
    return names;
}

bool setsysctl(const char *path, const char *value)
{
    std::string full = std::string("/proc/sys/") + path;
    int fd = open(full.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The value goes in with a single write, since the kernel parses a sysctl from one write at
    // the start of the file.
    std::size_t n = std::strlen(value);
    bool ok = write(fd, value, n) == static_cast<ssize_t>(n);
    close(fd);
    return ok;
}

std::uint32_t addr4(const char *text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1)
        return 0;
    return ntohl(a.s_addr);
}

std::string dotted(std::uint32_t addr)
{
    char b[INET_ADDRSTRLEN];
    in_addr a{htonl(addr)};
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

std::uint16_t onessum(std::span<const std::uint8_t> b)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < b.size(); i += 2) {
        std::uint32_t hi = b[i];
        std::uint32_t lo = i + 1 < b.size() ? b[i + 1] : 0;
        sum += hi << 8 | lo;
        // Folding the carry at every step keeps the sum within 16 bits, so no length can overflow
        // it. For the bytes ff ff 00 02, 0xffff + 2 = 0x10001 folds to 0x0002.
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}

std::uint16_t inetsum(std::span<const std::uint8_t> b)
{
    return static_cast<std::uint16_t>(~onessum(b));
}

// A first byte of 0x45 gives 20 and 0x46 gives 24. A nibble under 5, or a header longer than the
// datagram, gives -1, on which ipopts() and icmpof() return empty views. The version is not
// checked.
int iphl(const Bytes &ip)
{
    if (ip.empty())
        return -1;
    int hl = (ip[0] & 0x0f) * 4;
    return hl >= 20 && static_cast<std::size_t>(hl) <= ip.size() ? hl : -1;
}

int ipproto(const Bytes &ip) { return ip.size() >= 20 ? ip[9] : -1; }
int ipttl(const Bytes &ip) { return ip.size() >= 20 ? ip[8] : -1; }
std::uint32_t ipsrc(const Bytes &ip) { return ip.size() >= 20 ? get32(ip, 12) : 0; }
std::uint32_t ipdst(const Bytes &ip) { return ip.size() >= 20 ? get32(ip, 16) : 0; }

std::span<const std::uint8_t> ipopts(const Bytes &ip)
{
    int hl = iphl(ip);
    if (hl < 0)
        return {};
    return std::span<const std::uint8_t>(ip).subspan(20, static_cast<std::size_t>(hl) - 20);
}

std::span<const std::uint8_t> icmpof(const Bytes &ip)
{
    int hl = iphl(ip);
    if (hl < 0)
        return {};
    return std::span<const std::uint8_t>(ip).subspan(static_cast<std::size_t>(hl));
}

int icmpne16(const Bytes &ip, std::size_t off)
{
    auto m = icmpof(ip);
    // The first comparison keeps the unsigned subtraction in the second from wrapping around.
    if (off > m.size() || m.size() - off < 2)
        return -1;
    std::uint16_t v;
    std::memcpy(&v, m.data() + off, 2);
    return v;
}

// The version is tested here because p.got can also hold IPv6 datagrams, and iphl() and ipproto()
// would read those bytes as IPv4 fields.
bool isrequest(const Packet &p)
{
    auto m = icmpof(p.ip);
    return !p.ip.empty() && p.ip[0] >> 4 == 4 && ipproto(p.ip) == IPPROTO_ICMP && m.size() >= 8 && m[0] == 8;
}

int reqident(const Packet &p) { return icmpne16(p.ip, 4); }
int reqseq(const Packet &p) { return icmpne16(p.ip, 6); }

long long requsent(const Packet &p)
{
    auto m = icmpof(p.ip);
    if (!isrequest(p) || m.size() < 16)
        return -1;
    std::int32_t sec;
    std::int32_t usec;
    std::memcpy(&sec, m.data() + 8, 4);
    std::memcpy(&usec, m.data() + 12, 4);
    // A payload that is not a timestamp is told apart by range alone. A valid one with 12 seconds
    // and 345678 microseconds gives 12345678.
    if (sec < 0 || usec < 0 || usec >= 1000000)
        return -1;
    return sec * 1000000LL + usec;
}

long long reqsent(const Packet &p)
{
    const long long us = requsent(p);
    return us < 0 ? -1 : us / 1000;
}

// The wait happens on the calling thread: while a script sleeps here, serve() sends no queued item
// and does not notice its timeout.
Written writeat(Peer &p, const Bytes &dgram, long long at_us)
{
    if (at_us > 0) {
        const timespec due{static_cast<time_t>(at_us / 1000000), static_cast<long>(at_us % 1000000) * 1000};
        // The deadline is absolute, so going back to sleep after a signal does not lengthen the
        // wait. clock_nanosleep returns the error itself rather than setting errno.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
    }
    // The wait follows the monotonic clock but these readings are wall time, so before and after
    // must not be compared with at_us or nowms().
    auto wall = [] {
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
    };
    Written w;
    w.before = wall();
    const ssize_t n = write(p.tun, dgram.data(), dgram.size());
    w.after = wall();
    if (n != static_cast<ssize_t>(dgram.size()))
        p.trouble += "write of " + std::to_string(dgram.size()) + " bytes: " + std::strerror(errno) + "\n";
    return w;
}

Bytes ipv4(std::uint32_t src, std::uint32_t dst, int proto, std::span<const std::uint8_t> payload, int ttl,
           std::span<const std::uint8_t> opts, std::uint16_t id)
{
    std::size_t olen = std::min<std::size_t>(opts.size(), 40);
    // Rounds the options up to whole 32-bit words: 5 bytes take 8, so the header is 28 bytes and
    // byte 0 becomes 0x47. The padding is the zero fill of b.
    std::size_t hl = 20 + (olen + 3) / 4 * 4;
    Bytes b(hl + payload.size(), 0);
    put8(b, 0, static_cast<std::uint8_t>(0x40 | hl / 4));
    put16(b, 2, static_cast<std::uint16_t>(b.size()));
    put16(b, 4, id);
    put8(b, 8, static_cast<std::uint8_t>(ttl));
    put8(b, 9, static_cast<std::uint8_t>(proto));
    put32(b, 12, src);
    put32(b, 16, dst);
    for (std::size_t i = 0; i < olen; ++i)
        put8(b, 20 + i, opts[i]);
    if (!payload.empty())
        std::memcpy(b.data() + hl, payload.data(), payload.size());
    // Must come last, since the checksum covers every header field written above.
    fixip(b);
    return b;
}

void fixip(Bytes &ip)
{
    if (ip.size() < 20)
        return;
    // The length is clamped to between 20 and the datagram's size, so a header whose length nibble
    // a test has spoiled still gets a checksum: a nibble of 2 is summed over 20 bytes.
    std::size_t hl = std::min<std::size_t>(std::max((ip[0] & 0x0f) * 4, 20), ip.size());
    // The sum runs over the checksum field too, so the old value must be cleared first.
    put16(ip, 10, 0);
    put16(ip, 10, inetsum(std::span<const std::uint8_t>(ip).first(hl)));
}

Bytes icmpmsg(int type, int code, std::span<const std::uint8_t> body)
{
    Bytes m(4 + body.size(), 0);
    put8(m, 0, static_cast<std::uint8_t>(type));
    put8(m, 1, static_cast<std::uint8_t>(code));
    std::copy(body.begin(), body.end(), m.begin() + 4);
    // The field is still zero from the fill above, as the sum requires.
    put16(m, 2, inetsum(m));
    return m;
}

void fixicmp(Bytes &ip)
{
    int hl = iphl(ip);
    if (hl < 0 || ip.size() < static_cast<std::size_t>(hl) + 4)
        return;
    auto at = static_cast<std::size_t>(hl);
    put16(ip, at + 2, 0);
    // Covers everything after the IP header up to the end of the vector, whatever the total length
    // field says.
    put16(ip, at + 2, inetsum(std::span<const std::uint8_t>(ip).subspan(at)));
}

Bytes udp(std::uint32_t src, std::uint32_t dst, std::uint16_t sport, std::uint16_t dport,
          std::span<const std::uint8_t> payload, int ttl)
{
    // Bytes 6 and 7 stay zero, which over IPv4 means that the sender computed no checksum, so
    // receivers do not verify one.
    Bytes u(8 + payload.size(), 0);
    put16(u, 0, sport);
    put16(u, 2, dport);
    put16(u, 4, static_cast<std::uint16_t>(u.size()));
    std::copy(payload.begin(), payload.end(), u.begin() + 8);
    return ipv4(src, dst, IPPROTO_UDP, u, ttl);
}

Bytes echobody(std::span<const std::uint8_t> echo, int ident, int seq)
{
    // An Echo shorter than four bytes gives an empty body, and the size tests below then skip both
    // replacements.
    Bytes body(echo.size() >= 4 ? echo.begin() + 4 : echo.end(), echo.end());
    if (ident >= 0 && body.size() >= 2) {
        auto v = static_cast<std::uint16_t>(ident);
        std::memcpy(body.data(), &v, 2);
    }
    if (seq >= 0 && body.size() >= 4) {
        auto v = static_cast<std::uint16_t>(seq);
        std::memcpy(body.data() + 2, &v, 2);
    }
    return body;
}

Bytes echoreply(const Packet &req, const Echo &how)
{
    auto m = icmpof(req.ip);
    const Bytes body = echobody(m, how.ident, how.seq);
    Bytes icmp = icmpmsg(0, 0, body);
    std::uint32_t src = how.src ? how.src : ipdst(req.ip);
    return ipv4(src, ipsrc(req.ip), IPPROTO_ICMP, icmp, how.ttl, how.opts);
}

Bytes icmperror(const Bytes &orig, int type, int code, std::uint32_t word, std::uint32_t src, int quote)
{
    // The default quote for an 84-byte datagram with a 20-byte header is 28 bytes, giving an error
    // of 56 bytes: 20 of IP, 8 of ICMP, 28 quoted. An orig whose header length is invalid is
    // quoted whole, and a quote longer than orig is cut to its size.
    std::size_t q = orig.size();
    if (quote >= 0)
        q = std::min(q, static_cast<std::size_t>(quote));
    else if (iphl(orig) > 0)
        q = std::min(q, static_cast<std::size_t>(iphl(orig)) + 8);
    Bytes body(4 + q, 0);
    put32(body, 0, word);
    std::copy_n(orig.begin(), q, body.begin() + 4);
    return ipv4(src, ipsrc(orig), IPPROTO_ICMP, icmpmsg(type, code, body));
}

// Due times are whole milliseconds of nowms(), which truncates: one more
// keeps a delay from coming out short.
static long long dueat(int delay_ms)
{
    return nowms() + delay_ms + (delay_ms > 0 ? 1 : 0);
}

void Peer::send(Bytes dgram, int delay_ms)
{
    queue.push_back(Due{dueat(delay_ms), std::move(dgram), 0});
}

void Peer::signal(int sig, int delay_ms)
{
    queue.push_back(Due{dueat(delay_ms), {}, sig});
}

std::vector<Packet> Peer::requests() const
{
    std::vector<Packet> r;
    for (const auto &p : got)
        if (isrequest(p))
            r.push_back(p);
    return r;
}

void answer(Peer &p, const Packet &in)
{
    if (isrequest(in))
        p.send(echoreply(in));
}

Ended serve(Peer &p, Child &c, const Script &script, int timeout_ms)
{
    p.child = c.pid;
    // A limit for a child, a span without one.
    const long long span = c.pid > 0 ? allowance(timeout_ms) : timeout_ms;
    long long end = nowms() + span;
    // Every pass waits up to POLL_MAX_MS or reads something; the count bound
    // only guards against a device that never stops delivering.
    long long passes = span * 4 + 10000;
    bool done = false;
    for (long long pass = 0; pass < passes && !done; ++pass) {
        long long now = nowms();
        // Flushing comes before the check for the child's end, so items already due are still
        // carried out in the pass that sees it gone.
        long long next = flush(p, now);
        if (c.pid > 0 && ended(c.pid)) {
            done = true;
            break;
        }
        if (now >= end)
            break;
        // Capped so that ended() is checked often: the child's exit does not wake this poll, which
        // watches the device alone.
        long long wait = std::min<long long>(end - now, POLL_MAX_MS);
        if (next >= 0)
            wait = std::min(wait, std::max(0LL, next - now));
        pollfd pf{p.tun, POLLIN, 0};
        int r = poll(&pf, 1, static_cast<int>(wait));
        if (r > 0)
            drain(p, &script);
    }
    // Picks up what arrived since the last poll, such as a request sent just before the child
    // exited. No script runs, as nothing it queued would be written any more.
    drain(p, nullptr);
    p.queue.clear();
    // An ended child is only waiting to be reaped, so the 2000 ms is mere allowance. One still
    // running gets 0, which makes reap() kill it and report the timeout.
    Ended e = c.pid > 0 ? reap(c, done ? 2000 : 0) : Ended{};
    p.child = -1;
    return e;
}

Script interruptafter(std::size_t n, int delay_ms, const Script &inner)
{
    // A std::function may be copied, so the count is held through a shared pointer and every copy
    // of the script advances the same one.
    auto seen = std::make_shared<std::size_t>(0);
    return [=](Peer &p, const Packet &in) {
        // The inner script goes first, so with equal delays its reply is queued, and so written,
        // ahead of the interrupt.
        if (inner)
            inner(p, in);
        // Equality queues the signal once, at the nth request; with n 0 it is not queued at all.
        if (isrequest(in) && ++*seen == n)
            p.signal(SIGINT, delay_ms);
    };
}

Outcome pingpeer(const std::vector<std::string> &args, const Script &script, int timeout_ms, const char *hosts,
                 const std::function<void()> &prepare)
{
    return runpeer(args, script, timeout_ms, hosts, prepare, [](std::string *why) { return opentun(why); });
}

Outcome runpeer(const std::vector<std::string> &args, const Script &script, int timeout_ms, const char *hosts,
                const std::function<void()> &prepare, const std::function<int(std::string *)> &device)
{
    Outcome r;
    std::string why;
    bool made = innetns(
        [&] {
            // A device failure leaves through the return below with r.made still false, so the
            // Outcome reports failure even when innetns() itself succeeded; the reason is in why.
            int tun = device(&why);
            if (tun < 0)
                return;
            if (prepare)
                prepare();
            r.peer = Peer(tun);
            std::vector<std::string> argv{PING_BIN};
            argv.insert(argv.end(), args.begin(), args.end());
            Child c = spawn(argv);
            r.pid = c.pid;
            r.end = serve(r.peer, c, script, timeout_ms);
            r.stopped = nowms();
            // The Peer in the Outcome keeps this descriptor's number after the close, so callers
            // read its records and write nothing through it.
            close(tun);
            r.made = true;
        },
        &why, hosts);
    r.made = made && r.made;
    r.why = why;
    return r;
}

namespace {
// At namespace scope because a signal handler takes no context. It is set before the handlers are
// installed, so forward() finds a real pid.
pid_t pid1; // in the stand-in: the program it stands for
void forward(int sig) { kill(pid1, sig); }
} // namespace

Child spawnpid1(const std::vector<std::string> &argv)
{
    return spawnwith(argv, []() -> const char * {
        if (unshare(CLONE_NEWPID) < 0)
            return std::strerror(errno);
        const pid_t first = fork();
        if (first < 0)
            return std::strerror(errno);
        if (first == 0) {
            // The program: pid 1, killed when its stand-in is. (The
            // stand-in lies outside its namespace, so a stand-in that died
            // before this cannot be told from here.)
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0)
                _exit(126);
            return nullptr;
        }
        // The stand-in holds no descriptor but the program's output, so the
        // starter's report of the exec ends with the program's own.
        close_range(3, ~0u, 0);
        // An interrupt meant for the program reaches it.
        pid1 = first;
        signal(SIGINT, forward);
        signal(SIGTERM, forward);
        int status;
        // A forwarded signal can interrupt the wait, so EINTR means wait again.
        while (waitpid(first, &status, 0) < 0)
            if (errno != EINTR)
                _exit(126);
        if (WIFSIGNALED(status)) {
            signal(WTERMSIG(status), SIG_DFL);
            kill(getpid(), WTERMSIG(status));
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
    });
}
