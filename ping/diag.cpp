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

// The texts of the codes of Destination Unreachable, Redirect and Time
// Exceeded, from code 0 on (see nth).
constexpr char UNREACH[] = "Destination Net Unreachable\0Destination Host Unreachable\0"
                           "Destination Protocol Unreachable\0Destination Port Unreachable\0"
                           "frag needed and DF set\0Source Route Failed\0";
constexpr char REDIRECT[] = "Redirect Network\0Redirect Host\0Redirect Type of Service and Network\0"
                            "Redirect Type of Service and Host\0";
constexpr char TIMEX[] = "Time to live exceeded\0Frag reassembly time exceeded\0";

const char *nth(const char *texts, int n)
{
    for (; *texts; texts += std::strlen(texts) + 1)
        if (n-- == 0)
            return texts;
    return nullptr;
}

void cut()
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
        if (const char *text = nth(UNREACH, code))
            std::printf("%s\n", text);
        else
            std::printf("Dest Unreachable, Bad Code: %d\n", code);
        return true;
    case 4:
        std::printf("Source Quench\n");
        return true;
    case 5: {
        if (const char *text = nth(REDIRECT, code))
            std::printf("%s", text);
        else
            std::printf("Redirect, Bad Code: %d", code);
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
        if (const char *text = nth(TIMEX, code))
            std::printf("%s\n", text);
        else
            std::printf("Time exceeded, Bad Code: %d\n", code);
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

// The len bytes at off as a big-endian number; -1 when they are not all there.
static std::int64_t getbe(std::span<const std::uint8_t> b, std::size_t off, std::size_t len)
{
    if (!has(b, off, len))
        return -1;
    std::int64_t v = 0;
    for (std::size_t i = 0; i < len; ++i)
        v = v << 8 | b[off + i];
    return v;
}

bool pr_fields(std::span<const std::uint8_t> hdr, std::span<const Field> fields)
{
    for (const Field &f : fields) {
        const std::int64_t v = getbe(hdr, f.off, f.len);
        if (v < 0) {
            cut();
            return false;
        }
        std::printf("%*s%0*lx", f.pad, "", f.digits, static_cast<unsigned long>(v >> f.shift & ((1u << f.bits) - 1)));
    }
    return true;
}

// The fields of the IPv4 header up to its checksum.
constexpr Field IP_FIELDS[] = {
    {0, 1, 4, 4, 1, 1},   // version
    {0, 1, 0, 4, 2, 1},   // header length
    {1, 1, 0, 8, 2, 2},   // type of service
    {2, 2, 0, 16, 1, 4},  // total length
    {4, 2, 0, 16, 1, 4},  // identification
    {6, 2, 13, 3, 3, 1},  // flags
    {6, 2, 0, 13, 1, 4},  // fragment offset
    {8, 1, 0, 8, 2, 2},   // time to live
    {9, 1, 0, 8, 2, 2},   // protocol
    {10, 2, 0, 16, 1, 4}, // checksum
};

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
    if (!pr_fields(ip, IP_FIELDS))
        return;
    // numeric answers in one static area: each address is printed before
    // the next is converted.
    in_addr a{};
    if (!getaddr(ip, 12, a.s_addr))
        return cut();
    std::printf(" %s ", numeric(a));
    if (!getaddr(ip, 16, a.s_addr))
        return cut();
    std::printf(" %s ", numeric(a));
    // Options: none for a header length of 20 or less, at most 40 bytes.
    std::size_t hlen = static_cast<std::size_t>(ip[0] & 0x0f) * 4; // ip is not empty
    for (std::size_t i = 20; i < hlen; ++i) {
        int b = get8(ip, i);
        if (b < 0)
            return cut();
        std::printf("%02x", b);
    }
    std::printf("\n");
}

const char *numeric(in_addr a)
{
    static char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof text);
}

// addr: an IPv4 address in network byte order.
// The name comes from the cache of names.cpp, which the caller had asked
// for (askname) before it began to print: nothing here waits for one.
const char *pr_addr(std::uint32_t addr)
{
    in_addr in{};
    in.s_addr = addr;
    const char *name = (options & OPT_NUMERIC) ? nullptr : nameof(AF_INET, &in);
    const char *dotted = numeric(in);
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
