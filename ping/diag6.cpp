// Diagnostics of ICMPv6 messages other than our Echo Replies, the quoted
// IPv6 datagram, and IPv6 address text.
//
// As for IPv4, every field is read through the bounded accessors over the
// received bytes; where the view ends before a field, the TRUNCATED mark
// ends the line and nothing after it is shown.
#include "ping.h"

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

namespace {

constexpr std::size_t QUOTE_OFFSET = 8;  // the quoted datagram follows the ICMPv6 header
constexpr std::size_t IP6_HLEN = 40;     // the fixed IPv6 header
constexpr int NXT_TCP = 6;
constexpr int NXT_UDP = 17;
constexpr int NXT_ICMP6 = 58;
constexpr int ECHO_REQUEST = 128;
constexpr int ECHO_REPLY = 129;

char numbuf[INET6_ADDRSTRLEN + IF_NAMESIZE + 1]; // text of the latest numeric6 call
char namebuf[NI_MAXHOST + sizeof numbuf + 3];    // text of the latest pr_addr6 call

// The words of each code, from code 0 on (see nth).
constexpr char UNREACH[] = "No route\0Administratively prohibited\0Beyond scope of source address\0"
                           "Address unreachable\0Port unreachable\0"
                           "Source address failed ingress/egress policy\0Reject route to destination\0";
constexpr char TIMEX[] = "Hop limit\0Defragmentation failure\0";
constexpr char PARAMPROB[] = "Erroneous header field\0Unrecognized Next Header\0Unrecognized IPv6 option\0";

// The fields of the fixed IPv6 header.
constexpr Field IP6_FIELDS[] = {
    {0, 1, 4, 4, 1, 1},  // version
    {0, 2, 4, 8, 1, 2},  // traffic class
    {0, 4, 0, 20, 1, 5}, // flow label
    {4, 2, 0, 16, 1, 4}, // payload length
    {6, 1, 0, 8, 2, 2},  // next header
    {7, 1, 0, 8, 3, 2},  // hop limit
};

// The 16 bytes at off as an address, when they are all there.
bool getaddr6(std::span<const std::uint8_t> b, std::size_t off, in6_addr &a)
{
    if (!has(b, off, sizeof a))
        return false;
    std::memcpy(&a, b.data() + off, sizeof a);
    return true;
}

// Prints the one line of the message table for icp; returns whether the
// message quotes a datagram (false also when the line was cut).
bool pr_type6(std::span<const std::uint8_t> icp)
{
    const int type = get8(icp, 0);
    const int code = get8(icp, 1);
    if (type < 0 || code < 0) {
        cut();
        return false;
    }
    switch (type) {
    case 1:
        if (const char *text = nth(UNREACH, code))
            std::printf("Destination unreachable: %s\n", text);
        else
            std::printf("Destination unreachable, Bad Code: %d\n", code);
        return true;
    case 2: {
        const std::int64_t mtu = getbe32(icp, 4);
        if (mtu < 0) {
            std::printf("Packet too big: mtu=");
            cut();
            return false;
        }
        std::printf("Packet too big: mtu=%lu\n", static_cast<unsigned long>(mtu));
        return true;
    }
    case 3:
        if (const char *text = nth(TIMEX, code))
            std::printf("Time exceeded: %s\n", text);
        else
            std::printf("Time exceeded, Bad Code: %d\n", code);
        return true;
    case 4: {
        if (const char *text = nth(PARAMPROB, code))
            std::printf("Parameter problem: %s", text);
        else
            std::printf("Parameter problem, Bad Code: %d", code);
        const std::int64_t ptr = getbe32(icp, 4);
        if (ptr < 0) {
            std::printf(", pointer");
            cut();
            return false;
        }
        std::printf(", pointer %lu\n", static_cast<unsigned long>(ptr));
        return true;
    }
    case ECHO_REQUEST:
        std::printf("Echo Request\n");
        return false;
    case ECHO_REPLY:
        std::printf("Echo Reply\n");
        return false;
    default:
        std::printf("Bad ICMP type: %d\n", type);
        return false;
    }
}

// A quoted ICMPv6 message: its type and code and, for an Echo, the
// identifier and sequence number (in the order our requests carry them).
void pr_icmp6q(std::span<const std::uint8_t> m)
{
    std::printf("ICMPv6:");
    const int type = get8(m, 0);
    if (type < 0)
        return cut();
    std::printf(" type %d", type);
    const int code = get8(m, 1);
    if (code < 0)
        return cut();
    std::printf(", code %d", code);
    if (type != ECHO_REQUEST && type != ECHO_REPLY) {
        std::printf("\n");
        return;
    }
    const int id = getne16(m, 4);
    if (id < 0)
        return cut();
    std::printf(", id %d", id);
    const int seq = getne16(m, 6);
    if (seq < 0)
        return cut();
    std::printf(", seq %d\n", seq);
}

} // namespace

bool housekeeping(int type)
{
    return (type >= 130 && type <= 137) || type == 143;
}

void pr_icmp6h(std::span<const std::uint8_t> icp)
{
    if (!pr_type6(icp))
        return;
    pr_ip6h(icp.subspan(icp.size() < QUOTE_OFFSET ? icp.size() : QUOTE_OFFSET));
}

// ip: the quoted datagram from its first byte to the end of the message.
// The title line, then each field that lies wholly inside the view; then,
// after a fixed header that is whole, the ports of a quoted TCP or UDP
// header or the line of a quoted ICMPv6 message (the next header is taken
// as it is: extension headers are not walked).
void pr_ip6h(std::span<const std::uint8_t> ip)
{
    if (ip.empty())
        return cut();
    std::printf("Vr TC  Flow  Len Nxt Hlim Src Dst\n");
    if (!pr_fields(ip, IP6_FIELDS))
        return;
    // Source, then destination.
    for (std::size_t off = 8; off < IP6_HLEN; off += sizeof(in6_addr)) {
        char text[INET6_ADDRSTRLEN];
        in6_addr a;
        if (!getaddr6(ip, off, a))
            return cut();
        std::printf(" %s", inet_ntop(AF_INET6, &a, text, sizeof text));
    }
    std::printf("\n");
    const int nxt = ip[6]; // inside the header, which is whole
    const auto next = ip.subspan(IP6_HLEN);
    if (nxt == NXT_TCP || nxt == NXT_UDP)
        pr_ports(next, nxt);
    else if (nxt == NXT_ICMP6)
        pr_icmp6q(next);
}

// The scope is the device's name (its index when it has none any more).
const char *numeric6(const sockaddr_in6 &a)
{
    if (!inet_ntop(AF_INET6, &a.sin6_addr, numbuf, INET6_ADDRSTRLEN))
        numbuf[0] = '\0';
    if (a.sin6_scope_id == 0)
        return numbuf;
    const std::size_t n = std::strlen(numbuf);
    char dev[IF_NAMESIZE];
    if (if_indextoname(a.sin6_scope_id, dev))
        std::snprintf(numbuf + n, sizeof numbuf - n, "%%%s", dev);
    else
        std::snprintf(numbuf + n, sizeof numbuf - n, "%%%u", static_cast<unsigned>(a.sin6_scope_id));
    return numbuf;
}

// The name comes from the cache of names.cpp, which the caller had asked
// for (askname) before it began to print: nothing here waits for one.
const char *pr_addr6(const sockaddr_in6 &a)
{
    const char *num = numeric6(a);
    const char *name = (options & OPT_NUMERIC) ? nullptr : nameof(AF_INET6, &a.sin6_addr);
    if (!name)
        return num;
    // A name too long for the buffer is cut so that the address stays whole.
    const int room = static_cast<int>(sizeof namebuf - std::strlen(num) - std::strlen(" ()") - 1);
    std::snprintf(namebuf, sizeof namebuf, "%.*s (%s)", room, name, num);
    return namebuf;
}
