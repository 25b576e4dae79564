// Diagnostics of ICMP messages other than Echo Replies, and address text.
//
// The printers get a view of exactly the bytes that were received and read
// every field through the bounded accessors: where the view ends before a
// field, that field and everything after it on the line is replaced by the
// TRUNCATED mark and the line is ended, so nothing unreceived is shown.
#include "ping.h"

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <sys/socket.h>

constexpr int IPPROTO_TCP_NUM = 6;
constexpr int IPPROTO_UDP_NUM = 17;
constexpr std::size_t QUOTE_OFFSET = 8; // the quoted datagram follows the ICMP header

// Text of the latest pr_addr call.
static char buf[96];

// Ends a line that the end of the received bytes cut short.
static void cut()
{
    std::printf("%s\n", TRUNCATED);
}

// Prints the one line of the message table for the message in icp. Returns
// whether the message is an error that quotes a datagram, and false also
// when the line had to be cut (then nothing of a quote can be there either).
static bool pr_type(std::span<const std::uint8_t> icp)
{
    int type = get8(icp, 0);
    int code = get8(icp, 1);
    // Types whose text depends on the code need the code byte.
    if (type < 0 || ((type == 3 || type == 5 || type == 11) && code < 0)) {
        cut();
        return false;
    }
    switch (type) {
    case 0:
        std::printf("Echo Reply\n");
        return false;
    case 3:
        switch (code) {
        case 0:
            std::printf("Destination Net Unreachable\n");
            break;
        case 1:
            std::printf("Destination Host Unreachable\n");
            break;
        case 2:
            std::printf("Destination Protocol Unreachable\n");
            break;
        case 3:
            std::printf("Destination Port Unreachable\n");
            break;
        case 4:
            std::printf("frag needed and DF set\n");
            break;
        case 5:
            std::printf("Source Route Failed\n");
            break;
        default:
            std::printf("Dest Unreachable, Bad Code: %d\n", code);
            break;
        }
        return true;
    case 4:
        std::printf("Source Quench\n");
        return true;
    case 5: {
        switch (code) {
        case 0:
            std::printf("Redirect Network");
            break;
        case 1:
            std::printf("Redirect Host");
            break;
        case 2:
            std::printf("Redirect Type of Service and Network");
            break;
        case 3:
            std::printf("Redirect Type of Service and Host");
            break;
        default:
            std::printf("Redirect, Bad Code: %d", code);
            break;
        }
        std::int64_t gw = getbe32(icp, 4);
        if (gw < 0) {
            cut();
            return false;
        }
        std::printf("(New addr: 0x%08lx)\n", static_cast<unsigned long>(gw));
        return true;
    }
    case 8:
        std::printf("Echo Request\n");
        return false;
    case 11:
        switch (code) {
        case 0:
            std::printf("Time to live exceeded\n");
            break;
        case 1:
            std::printf("Frag reassembly time exceeded\n");
            break;
        default:
            std::printf("Time exceeded, Bad Code: %d\n", code);
            break;
        }
        return true;
    case 12: {
        int ptr = get8(icp, 4);
        if (ptr < 0) {
            std::printf("Parameter problem: pointer =");
            cut();
            return false;
        }
        std::printf("Parameter problem: pointer = 0x%02x\n", ptr);
        return true;
    }
    case 13:
        std::printf("Timestamp\n");
        return false;
    case 14:
        std::printf("Timestamp Reply\n");
        return false;
    case 15:
        std::printf("Information Request\n");
        return false;
    case 16:
        std::printf("Information Reply\n");
        return false;
    case 17:
        std::printf("Address Mask Request\n");
        return false;
    case 18:
        std::printf("Address Mask Reply\n");
        return false;
    default:
        std::printf("Bad ICMP type: %d\n", type);
        return false;
    }
}

// icp: the ICMP message from its first byte to the end of what was received.
void pr_icmph(std::span<const std::uint8_t> icp)
{
    if (!pr_type(icp))
        return;
    // A message that ends at its 8-byte header (or before it) quotes
    // nothing: the quote is then an empty view and shows only the mark.
    pr_retip(icp.subspan(icp.size() < QUOTE_OFFSET ? icp.size() : QUOTE_OFFSET));
}

// ip: the quoted datagram from its first byte to the end of the message.
void pr_retip(std::span<const std::uint8_t> ip)
{
    pr_iph(ip);
    int pro = get8(ip, 9);
    // A missing protocol byte is neither: pr_iph has already shown the mark.
    if (pro != IPPROTO_TCP_NUM && pro != IPPROTO_UDP_NUM)
        return;
    // The ports follow the header as its length field gives it, whatever
    // that is (also below 20 bytes).
    const std::size_t hlen = static_cast<std::size_t>(get8(ip, 0) & 0x0f) * 4;
    pr_ports(ip.subspan(hlen < ip.size() ? hlen : ip.size()), pro);
}

// The port line shows the ports that were received; the first one missing
// is replaced by the mark.
void pr_ports(std::span<const std::uint8_t> l4, int proto)
{
    std::printf("%s:", proto == IPPROTO_TCP_NUM ? "TCP" : "UDP");
    const int sport = getbe16(l4, 0);
    if (sport < 0) {
        cut();
        return;
    }
    std::printf(" from port %u", static_cast<unsigned>(sport));
    const int dport = getbe16(l4, 2);
    if (dport < 0) {
        cut();
        return;
    }
    std::printf(", to port %u (decimal)\n", static_cast<unsigned>(dport));
}

// ip: an IPv4 header and whatever follows it, up to the end of what was
// received. The title line is printed when any byte of it is there; the
// value line shows each field that lies wholly inside the view and, at the
// first that does not, the mark and the end of the line.
void pr_iph(std::span<const std::uint8_t> ip)
{
    if (ip.empty()) {
        cut();
        return;
    }
    std::printf("Vr HL TOS  Len   ID Flg  off TTL Pro  cks      Src      Dst Data\n");
    int vhl = get8(ip, 0);
    std::printf(" %1x  %1x", vhl >> 4, vhl & 0x0f);
    int tos = get8(ip, 1);
    if (tos < 0)
        return cut();
    std::printf("  %02x", tos);
    int len = getbe16(ip, 2);
    if (len < 0)
        return cut();
    std::printf(" %04x", len);
    int id = getbe16(ip, 4);
    if (id < 0)
        return cut();
    std::printf(" %04x", id);
    int off = getbe16(ip, 6);
    if (off < 0)
        return cut();
    std::printf("   %1x %04x", off >> 13, off & 0x1fff);
    int ttl = get8(ip, 8);
    if (ttl < 0)
        return cut();
    std::printf("  %02x", ttl);
    int pro = get8(ip, 9);
    if (pro < 0)
        return cut();
    std::printf("  %02x", pro);
    int sum = getbe16(ip, 10);
    if (sum < 0)
        return cut();
    std::printf(" %04x", sum);
    // inet_ntoa answers in one static area: each address is printed before
    // the next is converted.
    in_addr a{};
    if (!getaddr(ip, 12, a.s_addr))
        return cut();
    std::printf(" %s ", inet_ntoa(a));
    if (!getaddr(ip, 16, a.s_addr))
        return cut();
    std::printf(" %s ", inet_ntoa(a));
    // Options: none for a header length of 20 or less, at most 40 bytes.
    std::size_t hlen = static_cast<std::size_t>(vhl & 0x0f) * 4;
    for (std::size_t i = 20; i < hlen; ++i) {
        int b = get8(ip, i);
        if (b < 0)
            return cut();
        std::printf("%02x", b);
    }
    std::printf("\n");
}

// addr: an IPv4 address in network byte order.
// The name comes from the cache of names.cpp, which the caller had asked
// for (askname) before it began to print: nothing here waits for one.
const char *pr_addr(std::uint32_t addr)
{
    in_addr in{};
    in.s_addr = addr;
    const char *name = (options & OPT_NUMERIC) ? nullptr : nameof(AF_INET, &in);
    const char *dotted = inet_ntoa(in);
    if (name) {
        // A name too long for buf is cut so that " (a.b.c.d)" and the
        // terminating NUL always stay whole: the address is what counts.
        int room = static_cast<int>(sizeof buf - std::strlen(dotted) - std::strlen(" ()") - 1);
        std::snprintf(buf, sizeof buf, "%.*s (%s)", room, name, dotted);
    } else {
        std::snprintf(buf, sizeof buf, "%s", dotted);
    }
    return buf;
}
