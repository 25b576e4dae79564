/*
 * Sets up links, addresses and routes by building routing netlink messages and waiting for the
 * kernel's acknowledgement of each one. A caller zeroes a Request, lets fixed() write the header
 * and the leading struct, appends attributes, and hands the result to talk(), which uses a socket
 * of its own. linkup() goes by sysctls and ioctls instead. Everything acts on the network
 * namespace of the calling thread, so work in another one goes through inns(). Failures end in
 * fail(), which turns the current errno into the reason.
 */
#include "rtnl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peer.h"

namespace {

// Returns false in every case, so a caller can write "return fail(...)" or "|| fail(...)". Call it
// before anything else can change errno.
bool fail(std::string *why, const std::string &what)
{
    if (why)
        *why = what + ": " + std::strerror(errno);
    return false;
}

// One request of the routing family, answered by its acknowledgement. The
// attributes go one after the other (aligned), nested ones inside an
// attribute begun with open() and closed with close().
struct Request {
    // Header and body are filled as one run of bytes, and all attributes with their padding have
    // to fit in the body.
    nlmsghdr h;
    char body[512];
};

char *end(Request &r) { return reinterpret_cast<char *>(&r) + NLMSG_ALIGN(r.h.nlmsg_len); }

void attr(Request &r, int type, const void *data, std::size_t len)
{
    rtattr a{};
    a.rta_type = static_cast<unsigned short>(type);
    // rta_len leaves out the padding while the message length includes it: "veth" with its NUL is
    // 5 bytes, so rta_len is 9 and the message grows by 12.
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    char *at = end(r);
    std::memcpy(at, &a, sizeof a);
    // open() passes a null pointer with length 0, which memcpy must not be given.
    if (len)
        std::memcpy(at + RTA_LENGTH(0), data, len);
    r.h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_ALIGN(r.h.nlmsg_len) + RTA_ALIGN(a.rta_len));
}

void attrs(Request &r, int type, const char *text) { attr(r, type, text, std::strlen(text) + 1); }

// Begins a nested attribute; returns its offset for close().
std::size_t open(Request &r, int type)
{
    const std::size_t at = NLMSG_ALIGN(r.h.nlmsg_len);
    attr(r, type, nullptr, 0);
    return at;
}

// Call it once everything nested is appended: the length runs from the attribute's own header to
// the current end of the message. Inside this namespace the name hides the C library's close(),
// hence ::close() for descriptors.
void close(Request &r, std::size_t at)
{
    rtattr a;
    char *p = reinterpret_cast<char *>(&r) + at;
    std::memcpy(&a, p, sizeof a);
    a.rta_len = static_cast<unsigned short>(r.h.nlmsg_len - at);
    std::memcpy(p, &a, sizeof a);
}

// The fixed part of a message, after its header.
template <typename T> void fixed(Request &r, int type, int flags, const T &msg)
{
    r.h.nlmsg_type = static_cast<unsigned short>(type);
    r.h.nlmsg_flags = static_cast<unsigned short>(flags);
    // Sets the length afresh, so this has to come before the first attribute.
    r.h.nlmsg_len = NLMSG_LENGTH(sizeof msg);
    std::memcpy(NLMSG_DATA(&r.h), &msg, sizeof msg);
}

bool talk(Request &r, std::string *why, const std::string &what)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return fail(why, "netlink socket");
    // With NLM_F_ACK the kernel answers success too, as an NLMSG_ERROR message whose error is 0;
    // without it the recv() below would wait on success.
    r.h.nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    r.h.nlmsg_seq = 1;
    const bool sent = send(fd, &r, r.h.nlmsg_len, 0) == static_cast<ssize_t>(r.h.nlmsg_len);
    char buf[1024];
    const ssize_t n = sent ? recv(fd, buf, sizeof buf, 0) : -1;
    ::close(fd);
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))))
        return fail(why, what);
    nlmsghdr h;
    std::memcpy(&h, buf, sizeof h);
    if (h.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr e;
        std::memcpy(&e, buf + NLMSG_LENGTH(0), sizeof e);
        if (e.error != 0) {
            // The kernel reports a negative errno: -17 becomes EEXIST, which fail() prints as
            // "File exists".
            errno = -e.error;
            return fail(why, what);
        }
    }
    return true;
}

} // namespace

int makens(std::string *why)
{
    int fd = -1;
    // A network namespace belongs to a thread, so the path is thread-self; the open descriptor
    // then keeps the namespace alive after that thread has left it.
    innetns([&] { fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }, why);
    if (fd < 0 && why && why->empty())
        fail(why, "opening the namespace");
    return fd;
}

bool inns(int ns, const std::function<void()> &fn, std::string *why)
{
    bool ok = false;
    // setns() moves only the thread that calls it, so the caller stays in its own namespace. The
    // join keeps the captured references valid.
    std::thread t([&] {
        if (setns(ns, CLONE_NEWNET) < 0) {
            fail(why, "setns");
            return;
        }
        // Set before fn runs: true means the namespace was entered, not that fn succeeded.
        ok = true;
        fn();
    });
    t.join();
    return ok;
}

bool addveth(const char *name, const char *peer, int peerns, std::string *why)
{
    Request r{};
    fixed(r, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, ifinfomsg{});
    attrs(r, IFLA_IFNAME, name);
    const std::size_t info = open(r, IFLA_LINKINFO);
    attrs(r, IFLA_INFO_KIND, "veth");
    const std::size_t data = open(r, IFLA_INFO_DATA);
    const std::size_t other = open(r, VETH_INFO_PEER);
    const ifinfomsg none{};
    // VETH_INFO_PEER starts with a bare ifinfomsg, without an attribute header, so it is copied by
    // hand and the length advanced before the peer's attributes follow.
    std::memcpy(end(r), &none, sizeof none);
    r.h.nlmsg_len += static_cast<std::uint32_t>(NLMSG_ALIGN(sizeof none));
    attrs(r, IFLA_IFNAME, peer);
    const std::uint32_t fd = static_cast<std::uint32_t>(peerns);
    // Being nested in the peer's part, this moves only the peer; the other end stays in the
    // caller's namespace.
    attr(r, IFLA_NET_NS_FD, &fd, sizeof fd);
    close(r, other);
    close(r, data);
    close(r, info);
    return talk(r, why, std::string("veth ") + name + " and " + peer);
}

bool linkup(const char *name, int mtu, std::string *why)
{
    const std::string conf = std::string("net/ipv6/conf/") + name + "/";
    // Both settings precede IFF_UP, as the kernel starts IPv6 addressing on a device when it comes
    // up.
    setsysctl((conf + "disable_ipv6").c_str(), "0");
    setsysctl((conf + "accept_dad").c_str(), "0");
    int sk = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sk < 0)
        return fail(why, "socket for the device's settings");
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    ifr.ifr_mtu = mtu;
    // Once a step fails, ok stays false and the later ioctls are skipped. The MTU goes first
    // because ifr_mtu and ifr_flags share a union, which reading the flags overwrites.
    bool ok = mtu == 0 || ioctl(sk, SIOCSIFMTU, &ifr) == 0 || fail(why, std::string("MTU of ") + name);
    ok = ok && (ioctl(sk, SIOCGIFFLAGS, &ifr) == 0 || fail(why, std::string("flags of ") + name));
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && (ioctl(sk, SIOCSIFFLAGS, &ifr) == 0 || fail(why, std::string("bringing up ") + name));
    ::close(sk);
    return ok;
}

namespace {

// A route of family to dst/prefix (addrlen bytes each, network order), by
// way of gw (null for none) on the device name.
bool addroute(int family, const void *dst, const void *gw, std::size_t addrlen, int prefix, const char *name,
              int type, std::string *why, std::uint32_t mtu = 0)
{
    Request r{};
    rtmsg rt{};
    rt.rtm_family = static_cast<unsigned char>(family);
    rt.rtm_dst_len = static_cast<unsigned char>(prefix);
    rt.rtm_table = RT_TABLE_MAIN;
    rt.rtm_protocol = RTPROT_STATIC;
    rt.rtm_scope = RT_SCOPE_UNIVERSE;
    rt.rtm_type = static_cast<unsigned char>(type);
    fixed(r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, rt);
    attr(r, RTA_DST, dst, addrlen);
    // Other route types carry no device or gateway, so name is not looked up for them.
    if (type == RTN_UNICAST) {
        const std::uint32_t index = if_nametoindex(name);
        if (index == 0)
            return fail(why, std::string("device ") + name);
        attr(r, RTA_OIF, &index, sizeof index);
        if (gw)
            attr(r, RTA_GATEWAY, gw, addrlen);
    }
    if (mtu) {
        const std::size_t metrics = open(r, RTA_METRICS);
        attr(r, RTAX_MTU, &mtu, sizeof mtu);
        close(r, metrics);
    }
    char text[INET6_ADDRSTRLEN];
    inet_ntop(family, dst, text, sizeof text);
    return talk(r, why, std::string("route to ") + text);
}

} // namespace

bool addroute6(const in6_addr &dst, int prefix, const char *name, const in6_addr &gw, int type, std::string *why)
{
    // The unspecified address becomes a null gateway, which leaves RTA_GATEWAY out and makes the
    // route on-link.
    return addroute(AF_INET6, &dst, IN6_IS_ADDR_UNSPECIFIED(&gw) ? nullptr : &gw, sizeof dst, prefix, name, type, why);
}

bool addroute4(std::uint32_t dst, int prefix, const char *name, std::uint32_t gw, std::string *why)
{
    const std::uint32_t d = htonl(dst), g = htonl(gw);
    return addroute(AF_INET, &d, gw ? &g : nullptr, sizeof d, prefix, name, RTN_UNICAST, why);
}

bool addroute4mtu(std::uint32_t dst, int prefix, const char *name, int mtu, std::string *why)
{
    const std::uint32_t d = htonl(dst);
    return addroute(AF_INET, &d, nullptr, sizeof d, prefix, name, RTN_UNICAST, why, static_cast<std::uint32_t>(mtu));
}

bool addaddr4(const char *name, std::uint32_t addr, int prefix, std::string *why)
{
    Request r{};
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = static_cast<unsigned char>(prefix);
    ifa.ifa_index = if_nametoindex(name);
    if (ifa.ifa_index == 0)
        return fail(why, std::string("device ") + name);
    fixed(r, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, ifa);
    const std::uint32_t a = htonl(addr);
    // On an ordinary broadcast device both attributes hold the same address; they differ only for
    // a point-to-point peer.
    attr(r, IFA_LOCAL, &a, sizeof a);
    attr(r, IFA_ADDRESS, &a, sizeof a);
    return talk(r, why, std::string("address of ") + name);
}
