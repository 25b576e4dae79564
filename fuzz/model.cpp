#include "model.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include "harness.h"

namespace model {
namespace {

constexpr const char *CUT = " (truncated)";

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

bool whole(Bytes b, std::size_t off, std::size_t width)
{
    return off < b.size() && b.size() - off >= width;
}

// The field of width bytes at off, most significant byte first, when all
// of it came.
std::optional<std::uint32_t> field(Bytes b, std::size_t off, std::size_t width)
{
    if (off >= b.size() || b.size() - off < width)
        return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v = v << 8 | b[off + i];
    return v;
}

// A 16-bit field in the order this machine stored it in.
std::optional<unsigned> native16(Bytes b, std::size_t off)
{
    if (off >= b.size() || b.size() - off < 2)
        return std::nullopt;
    std::uint16_t v;
    std::memcpy(&v, &b[off], 2);
    return v;
}

std::int32_t native32(Bytes b, std::size_t off)
{
    std::int32_t v;
    std::memcpy(&v, &b[off], 4);
    return v;
}

std::int32_t wrap(std::int64_t v)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

std::string dotted(const std::uint8_t a[4])
{
    return format("%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

// ---- The message tables ----

constexpr int ANY = -1;   // the code is not looked at
constexpr int OTHER = -2; // every code the rows of its type do not name

// One row: the text of a type and code (the code in decimal after it for
// OTHER); then, when width is not 0, lead and the field of width bytes at
// offset 4 in the format value, or the cut mark when it did not come. The
// line ends there; the quoted datagram from offset 8 follows it when
// quotes is set (and the line was not cut).
struct Row {
    int type;
    int code;
    const char *text;
    bool quotes;
    std::size_t width = 0;
    const char *lead = "";
    const char *value = "";
};

constexpr Row MESSAGES[] = {
    {0, ANY, "Echo Reply", false},
    {3, 0, "Destination Net Unreachable", true},
    {3, 1, "Destination Host Unreachable", true},
    {3, 2, "Destination Protocol Unreachable", true},
    {3, 3, "Destination Port Unreachable", true},
    {3, 4, "frag needed and DF set", true},
    {3, 5, "Source Route Failed", true},
    {3, OTHER, "Dest Unreachable, Bad Code: ", true},
    {4, ANY, "Source Quench", true},
    {5, 0, "Redirect Network", true, 4, "", "(New addr: 0x%08x)"},
    {5, 1, "Redirect Host", true, 4, "", "(New addr: 0x%08x)"},
    {5, 2, "Redirect Type of Service and Network", true, 4, "", "(New addr: 0x%08x)"},
    {5, 3, "Redirect Type of Service and Host", true, 4, "", "(New addr: 0x%08x)"},
    {5, OTHER, "Redirect, Bad Code: ", true, 4, "", "(New addr: 0x%08x)"},
    {8, ANY, "Echo Request", false},
    {11, 0, "Time to live exceeded", true},
    {11, 1, "Frag reassembly time exceeded", true},
    {11, OTHER, "Time exceeded, Bad Code: ", true},
    {12, ANY, "Parameter problem: pointer =", true, 1, "", " 0x%02x"},
    {13, ANY, "Timestamp", false},
    {14, ANY, "Timestamp Reply", false},
    {15, ANY, "Information Request", false},
    {16, ANY, "Information Reply", false},
    {17, ANY, "Address Mask Request", false},
    {18, ANY, "Address Mask Reply", false},
};

constexpr Row MESSAGES6[] = {
    {1, 0, "Destination unreachable: No route", true},
    {1, 1, "Destination unreachable: Administratively prohibited", true},
    {1, 2, "Destination unreachable: Beyond scope of source address", true},
    {1, 3, "Destination unreachable: Address unreachable", true},
    {1, 4, "Destination unreachable: Port unreachable", true},
    {1, 5, "Destination unreachable: Source address failed ingress/egress policy", true},
    {1, 6, "Destination unreachable: Reject route to destination", true},
    {1, OTHER, "Destination unreachable, Bad Code: ", true},
    {2, ANY, "Packet too big: mtu=", true, 4, "", "%u"},
    {3, 0, "Time exceeded: Hop limit", true},
    {3, 1, "Time exceeded: Defragmentation failure", true},
    {3, OTHER, "Time exceeded, Bad Code: ", true},
    {4, 0, "Parameter problem: Erroneous header field", true, 4, ", pointer", " %u"},
    {4, 1, "Parameter problem: Unrecognized Next Header", true, 4, ", pointer", " %u"},
    {4, 2, "Parameter problem: Unrecognized IPv6 option", true, 4, ", pointer", " %u"},
    {4, OTHER, "Parameter problem, Bad Code: ", true, 4, ", pointer", " %u"},
    {128, ANY, "Echo Request", false},
    {129, ANY, "Echo Reply", false},
};

// ---- The header dumps ----

// One column of the value line: the bits (value >> shift) & mask of the
// field of width bytes at off, after lead, in digits hexadecimal digits;
// digits 0 is an address, printed with tail after it.
struct Column {
    std::size_t off;
    std::size_t width;
    unsigned shift;
    std::uint32_t mask;
    const char *lead;
    int digits;
    const char *tail = "";
};

constexpr const char *TITLE = "Vr HL TOS  Len   ID Flg  off TTL Pro  cks      Src      Dst Data\n";
constexpr Column COLUMNS[] = {
    {0, 1, 4, 0xf, " ", 1},       // Vr
    {0, 1, 0, 0xf, "  ", 1},      // HL
    {1, 1, 0, 0xff, "  ", 2},     // TOS
    {2, 2, 0, 0xffff, " ", 4},    // Len
    {4, 2, 0, 0xffff, " ", 4},    // ID
    {6, 2, 13, 0x7, "   ", 1},    // Flg
    {6, 2, 0, 0x1fff, " ", 4},    // off
    {8, 1, 0, 0xff, "  ", 2},     // TTL
    {9, 1, 0, 0xff, "  ", 2},     // Pro
    {10, 2, 0, 0xffff, " ", 4},   // cks
    {12, 4, 0, 0, " ", 0, " "},   // Src
    {16, 4, 0, 0, " ", 0, " "},   // Dst
};

constexpr const char *TITLE6 = "Vr TC  Flow  Len Nxt Hlim Src Dst\n";
constexpr Column COLUMNS6[] = {
    {0, 1, 4, 0xf, " ", 1},       // Vr
    {0, 2, 4, 0xff, " ", 2},      // TC
    {0, 4, 0, 0xfffff, " ", 5},   // Flow
    {4, 2, 0, 0xffff, " ", 4},    // Len
    {6, 1, 0, 0xff, "  ", 2},     // Nxt
    {7, 1, 0, 0xff, "   ", 2},    // Hlim
    {8, 16, 0, 0, " ", 0},        // Src
    {24, 16, 0, 0, " ", 0},       // Dst
};

std::string addrtext(const std::uint8_t *a, std::size_t width)
{
    if (width == 4)
        return dotted(a);
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, a, text, sizeof text);
}

// The title and the value line as far as the columns came; false when the
// view ended before one of them (the line then ends with the mark).
bool dump(Bytes ip, const char *title, std::span<const Column> columns, std::string &s)
{
    s += title;
    for (const Column &c : columns) {
        if (!whole(ip, c.off, c.width)) {
            s += std::string(CUT) + "\n";
            return false;
        }
        if (c.digits == 0)
            s += c.lead + addrtext(&ip[c.off], c.width) + c.tail;
        else
            s += c.lead + format("%0*x", c.digits, (*field(ip, c.off, c.width) >> c.shift) & c.mask);
    }
    return true;
}

struct Transport {
    int protocol;
    const char *name;
};
constexpr Transport PORTED[] = {{6, "TCP"}, {17, "UDP"}};

// The port line of a quoted TCP or UDP header l4.
std::string ports(Bytes l4, const char *name)
{
    std::string s = std::string(name) + ":";
    const auto from = field(l4, 0, 2);
    const auto to = field(l4, 2, 2);
    if (!from)
        return s + CUT + "\n";
    s += format(" from port %u", *from);
    if (!to)
        return s + CUT + "\n";
    return s + format(", to port %u (decimal)\n", *to);
}

// A quoted ICMPv6 message: type and code, and for an Echo its identifier
// and sequence number as our requests carry them.
std::string icmp6line(Bytes m)
{
    std::string s = "ICMPv6:";
    const auto type = field(m, 0, 1);
    if (!type)
        return s + CUT + "\n";
    s += format(" type %u", *type);
    const auto code = field(m, 1, 1);
    if (!code)
        return s + CUT + "\n";
    s += format(", code %u", *code);
    if (*type != 128 && *type != 129)
        return s + "\n";
    const auto id = native16(m, 4);
    if (!id)
        return s + CUT + "\n";
    s += format(", id %u", *id);
    const auto seq = native16(m, 6);
    if (!seq)
        return s + CUT + "\n";
    return s + format(", seq %u\n", *seq);
}

// The line of the table for icp; everycode: every row of the family needs
// the code byte, not only those whose text depends on it.
std::string describe(Bytes icp, std::span<const Row> rows, bool everycode, std::string (*quoted)(Bytes))
{
    const auto type = field(icp, 0, 1);
    const auto code = field(icp, 1, 1);
    if (!type || (everycode && !code))
        return std::string(CUT) + "\n";
    // The rows of the type: one for any code, or one per code named and
    // one for the others.
    const Row *any = nullptr, *named = nullptr, *other = nullptr;
    for (const Row &r : rows) {
        if (r.type != static_cast<int>(*type))
            continue;
        if (r.code == ANY)
            any = &r;
        else if (r.code == OTHER)
            other = &r;
        else if (code && r.code == static_cast<int>(*code))
            named = &r;
    }
    if (!any && !other)
        return format("Bad ICMP type: %u\n", *type);
    if (!any && !code) // a text that depends on a code that did not come
        return std::string(CUT) + "\n";
    const Row *row = any ? any : named ? named : other;
    std::string s = row->text;
    if (row->code == OTHER)
        s += format("%u", *code);
    if (row->width) {
        s += row->lead;
        const auto v = field(icp, 4, row->width);
        if (!v)
            return s + CUT + "\n";
        char text[64];
        std::snprintf(text, sizeof text, row->value, *v);
        s += text;
    }
    s += "\n";
    if (row->quotes)
        s += quoted(icp.size() < 8 ? Bytes{} : icp.subspan(8));
    return s;
}

// ---- The options area ----

// One thing the report lists, in the order of the header.
struct Item {
    enum Kind { nop, unknown, rr, lsrr } kind = nop;
    explicit Item(Kind k) : kind(k) {}
    int type = 0;                     // unknown
    bool first = false;               // rr: the first option of the header
    int n = 0;                        // rr: route length
    std::vector<std::uint8_t> route;  // rr: the bytes of the whole list
    std::vector<const std::uint8_t *> addrs; // the entries that came whole
    bool cut = false;                 // the header ended inside the item
    bool fixedcut = false;            // rr: ended inside type, length and pointer
};

// The options area cut into items. The walk ends at an End of Option List
// or with an item the header cuts short.
std::vector<Item> items(Bytes hdr)
{
    std::vector<Item> list;
    constexpr std::size_t START = 20;
    const Bytes area = hdr.size() > 60 ? hdr.first(60) : hdr;
    auto entries = [&](Item &it, std::size_t from, std::size_t k) {
        for (std::size_t i = 0; i < k; ++i) {
            if (!field(area, from + 4 * i, 4)) {
                it.cut = true;
                return;
            }
            it.addrs.push_back(&area[from + 4 * i]);
        }
    };
    for (std::size_t p = START; p < area.size();) {
        const int type = area[p];
        const auto len = field(area, p + 1, 1);
        if (type == 0)
            break;
        if (type == 1) {
            list.push_back(Item(Item::nop));
            p += 1;
        } else if (type == 7) {
            if (len && *len <= 4) {
                p += 3;
                continue;
            }
            const auto ptr = field(area, p + 2, 1);
            if (!len || !ptr) {
                Item it(Item::rr);
                it.fixedcut = true;
                list.push_back(it);
                break;
            }
            const int n = static_cast<int>(*ptr < *len ? *ptr : *len) - 4;
            if (n <= 0) {
                p += 3;
                continue;
            }
            Item it(Item::rr);
            const std::size_t k = static_cast<std::size_t>(n + 3) / 4;
            it.first = p == START;
            it.n = n;
            entries(it, p + 3, k);
            if (!it.cut)
                it.route.assign(area.begin() + static_cast<long>(p + 3), area.begin() + static_cast<long>(p + 3 + 4 * k));
            list.push_back(it);
            if (it.cut)
                break;
            p += 3 + 4 * k;
        } else if (type == 131) {
            Item it(Item::lsrr);
            if (!len) {
                it.cut = true;
                list.push_back(it);
                break;
            }
            const std::size_t k = *len > 4 ? (*len - 1) / 4 : 0;
            entries(it, p + 3, k);
            list.push_back(it);
            if (it.cut)
                break;
            p += 3 + 4 * k;
        } else {
            Item it(Item::unknown);
            it.type = type;
            list.push_back(it);
            p += 1;
        }
    }
    return list;
}

std::string entries(const Item &it, bool numeric)
{
    std::string s;
    for (std::size_t i = 0; i < it.addrs.size(); ++i) {
        const std::uint8_t *a = it.addrs[i];
        s += i ? "\n\t" : "\t";
        const bool zero = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
        s += zero ? dotted(a) : address(a, numeric);
    }
    if (it.cut)
        s += CUT;
    return s;
}

// The payload the replies carry back: byte i of the data is i mod 256
// (the first 8 data bytes hold the send time and are not compared).
constexpr std::size_t TIMED_FROM = 8;
constexpr int LARGEST = 65460;
constexpr std::uint8_t sent(std::size_t i)
{
    return static_cast<std::uint8_t>(i % 256);
}

// How many of a reply's data bytes are compared and dumped: as many as
// were sent and came.
std::size_t echoed(Bytes data, int datalen)
{
    std::size_t n = data.size();
    if (static_cast<std::size_t>(datalen) < n)
        n = static_cast<std::size_t>(datalen);
    return n > static_cast<std::size_t>(LARGEST) ? LARGEST : n;
}

// Those bytes from data offset 0, 32 to a row.
std::string dump(Bytes data, int datalen)
{
    std::string s;
    for (std::size_t j = 0; j < echoed(data, datalen); ++j)
        s += format("%s%x ", j % 32 ? "" : "\n\t", data[j]);
    return s;
}

std::string datacheck(Bytes data, int datalen)
{
    const std::size_t n = echoed(data, datalen);
    for (std::size_t i = TIMED_FROM; i < n; ++i) {
        if (data[i] == sent(i))
            continue;
        return format("\nwrong data byte #%zu should be 0x%x but was 0x%x", i, sent(i), data[i]) + dump(data, datalen);
    }
    return {};
}

} // namespace

std::string address(const std::uint8_t addr[4], bool numeric)
{
    const std::string d = dotted(addr);
    const char *name = numeric ? nullptr : fakename(addr);
    if (!name)
        return d;
    constexpr std::size_t MOST = 95;
    const std::string tail = " (" + d + ")";
    return std::string(name).substr(0, MOST - tail.size()) + tail;
}

std::string route(Bytes hdr, bool flood, bool numeric, Routes &last)
{
    std::string s;
    for (const Item &it : items(hdr)) {
        switch (it.kind) {
        case Item::nop:
            s += "\nNOP";
            break;
        case Item::unknown:
            s += format("\nunknown option %x", it.type);
            break;
        case Item::lsrr:
            s += "\nLSRR: " + entries(it, numeric);
            break;
        case Item::rr:
            if (it.fixedcut) {
                s += std::string("\nRR: ") + CUT;
                break;
            }
            if (it.cut) {
                last = Routes{};
            } else if (!flood && it.first && it.n == last.n && it.route == last.route) {
                s += "\t(same route)";
                break;
            } else {
                last = Routes{it.n, it.route};
            }
            s += "\nRR: " + entries(it, numeric);
            break;
        }
    }
    return s;
}

std::string header(Bytes ip)
{
    if (ip.empty())
        return std::string(CUT) + "\n";
    std::string s;
    if (!dump(ip, TITLE, COLUMNS, s))
        return s;
    const std::size_t options = (ip[0] & 0xfu) * 4;
    for (std::size_t i = 20; i < options; ++i) {
        if (i >= ip.size())
            return s + CUT + "\n";
        s += format("%02x", ip[i]);
    }
    return s + "\n";
}

std::string quote(Bytes ip)
{
    std::string s = header(ip);
    const auto protocol = field(ip, 9, 1);
    for (const Transport &t : PORTED) {
        if (!protocol || *protocol != static_cast<std::uint32_t>(t.protocol))
            continue;
        const std::size_t at = (ip[0] & 0xfu) * 4;
        s += ports(at < ip.size() ? ip.subspan(at) : Bytes{}, t.name);
    }
    return s;
}

std::string message(Bytes icp)
{
    return describe(icp, MESSAGES, false, quote);
}

std::string quote6(Bytes ip)
{
    if (ip.empty())
        return std::string(CUT) + "\n";
    std::string s;
    if (!dump(ip, TITLE6, COLUMNS6, s))
        return s;
    s += "\n";
    const unsigned next = ip[6];
    const Bytes rest = ip.subspan(40);
    for (const Transport &t : PORTED)
        if (next == static_cast<unsigned>(t.protocol))
            s += ports(rest, t.name);
    if (next == 58)
        s += icmp6line(rest);
    return s;
}

std::string message6(Bytes icp)
{
    return describe(icp, MESSAGES6, true, quote6);
}

namespace {

// One of our replies: whether it is counted (or only shown), a duplicate,
// timed, and its trip time in ms.
struct Count {
    bool counted;
    bool dup;
    bool timed;
    std::int64_t trip;   // ms, the whole trip cut toward zero
    std::int64_t micros; // the whole trip
};

// The trip of a reply arriving at (sec, usec), when the run is timed and
// the reply carries a send time.
Count timeof(Bytes icp, std::int32_t sec, std::int32_t usec, const Run &run)
{
    Count c{false, false, false, 0, 0};
    c.timed = run.datalen >= 8 && icp.size() >= 16;
    if (c.timed) {
        const std::int32_t s0 = native32(icp, 8), u0 = native32(icp, 12);
        const int borrow = wrap(std::int64_t{usec} - u0) < 0;
        const std::int32_t dsec = wrap(std::int64_t{sec} - s0 - borrow);
        const std::int32_t dusec = wrap(std::int64_t{usec} - u0 + borrow * 1000000);
        c.micros = std::int64_t{dsec} * 1000000 + dusec;
        c.trip = c.micros / 1000;
    }
    return c;
}

Count count(Bytes icp, std::int32_t sec, std::int32_t usec, Run &run)
{
    Count c = timeof(icp, sec, usec, run);
    c.counted = true;
    const unsigned seq = *native16(icp, 6);
    // One entry per request: a second reply to it is a duplicate.
    c.dup = run.answered.count(seq) != 0;
    run.answered.insert(seq);
    ++(c.dup ? run.repeats : run.received);
    if (c.timed) {
        run.micros.push_back(c.micros);
        run.sum += c.trip;
        ++run.timed;
        const bool first = run.timed == 1;
        run.least = first || c.trip < run.least ? c.trip : run.least;
        run.most = first || c.trip > run.most ? c.trip : run.most;
    }
    return c;
}

// Whether a reply with our identifier answers a request the run sent: its
// number was sent, and (when the run is timed and the reply carries a send
// time) with the send time it echoes, to the microsecond, as far as 30
// bits of the microseconds' count tell (17.9 minutes).
bool asked(Bytes icp, const Run &run)
{
    const auto it = run.sent.find(*native16(icp, 6));
    if (it == run.sent.end())
        return false;
    if (run.datalen < 8 || icp.size() < 16)
        return true;
    const auto us = [](std::int32_t sec, std::int32_t usec) {
        return (static_cast<std::uint32_t>(sec) * 1000000u + static_cast<std::uint32_t>(usec)) & 0x3fffffffu;
    };
    return us(native32(icp, 8), native32(icp, 12)) == us(it->second.first, it->second.second);
}

// Whether the Internet checksum a message carries holds: its big-endian
// 16-bit words (the odd byte as a high half) sum to 0xffff with the carries
// added back in.
bool sumholds(Bytes m)
{
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < m.size(); i += 2)
        sum += (std::uint64_t{m[i]} << 8) | (i + 1 < m.size() ? m[i + 1] : 0);
    while (sum > 0xffff)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum == 0xffff;
}

// -D: the time of the arrival before a line.
std::string lead(const Run &run)
{
    return run.stamp ? format("[%u.%06u] ", run.wallsec, run.wallusec) : "";
}

// Microseconds as milliseconds with three decimals, the sign in front.
std::string millis(std::int64_t us)
{
    const auto whole = us / 1000, part = us % 1000;
    return format("%s%lld.%03lld", us < 0 ? "-" : "", static_cast<long long>(whole < 0 ? -whole : whole),
                  static_cast<long long>(part < 0 ? -part : part));
}

// The reply line up to its end: length (the message's own, len), sender,
// sequence number, ttl (none when ttl is below 0), time, DUP mark, data
// check of the bytes taken (icp).
std::string replyline(Bytes icp, std::size_t len, const std::string &from, int ttl, const Count &c, const Run &run)
{
    std::string line = lead(run) + (run.audible && c.counted && !c.dup ? "\a" : "") +
                       format("%zu bytes from %s: icmp_seq=%u", len, from.c_str(), *native16(icp, 6));
    if (ttl >= 0)
        line += format(" ttl=%d", ttl);
    if (c.timed)
        line += " time=" + (run.micro ? millis(c.micros) : format("%lld", static_cast<long long>(c.trip))) + " ms";
    if (c.dup)
        line += " (DUP!)";
    if (!c.counted)
        line += " (from another address: not counted)";
    return line + datacheck(icp.subspan(8), run.datalen);
}

// The line of a damaged reply (its checksum fails): no time, nothing of it
// counted; under -v the dump of its data.
std::string damagedline(Bytes icp, std::size_t len, const std::string &from, int ttl, const Run &run)
{
    std::string line = lead(run) + format("%zu bytes from %s: icmp_seq=%u", len, from.c_str(), *native16(icp, 6));
    if (ttl >= 0)
        line += format(" ttl=%d", ttl);
    return line + " (BAD CHECKSUM!)" + (run.verbose ? dump(icp.subspan(8), run.datalen) : "");
}

// The address as text, and its scope after a "%": the name of the device
// of that index, or the index when no device has it.
std::string numeric6(const sockaddr_in6 &a)
{
    std::string s = addrtext(a.sin6_addr.s6_addr, 16);
    if (a.sin6_scope_id == 0)
        return s;
    char dev[IF_NAMESIZE];
    return s + "%" + (if_indextoname(a.sin6_scope_id, dev) ? std::string(dev) : std::to_string(a.sin6_scope_id));
}

// The link's housekeeping, never shown.
constexpr int HOUSEKEEPING[] = {130, 131, 132, 133, 134, 135, 136, 137, 143};

// Whether a sender's reply is the run's: from the target, or from anyone
// for a broadcast run, a multicast target (224.0.0.0 to 239.255.255.255)
// or 0.0.0.0.
bool fromtarget(const std::uint8_t sender[4], const Run &run)
{
    const std::uint8_t *t = run.target;
    return std::memcmp(sender, t, 4) == 0 || run.broadcast || (t[0] >= 224 && t[0] <= 239) ||
           (t[0] == 0 && t[1] == 0 && t[2] == 0 && t[3] == 0);
}

// The same for IPv6: the target's address, on its link when it is
// link-local (fe80::/10) and names one; anyone for a group (ff00::/8) or ::.
bool fromtarget6(const sockaddr_in6 &from, const Run &run)
{
    const in6_addr &t = run.target6.sin6_addr;
    static const in6_addr none{};
    if (t.s6_addr[0] == 0xff || std::memcmp(&t, &none, 16) == 0)
        return true;
    // Only a link-local target's scope is compared: the kernel gives no
    // other sender one.
    const bool linklocal = t.s6_addr[0] == 0xfe && (t.s6_addr[1] & 0xc0) == 0x80;
    return std::memcmp(&from.sin6_addr, &t, 16) == 0 &&
           (!linklocal || run.target6.sin6_scope_id == 0 || run.target6.sin6_scope_id == from.sin6_scope_id);
}

} // namespace

Shown datagram(Bytes d, std::size_t len, const std::uint8_t sender[4], std::int32_t sec, std::int32_t usec, Run &run)
{
    Shown shown;
    const std::size_t hlen = d.empty() ? 0 : (d[0] & 0xfu) * 4;
    if (d.size() < hlen + 8) {
        if (run.verbose)
            shown.err = format("ping: packet too short (%zu bytes) from %s\n", len, dotted(sender).c_str());
        return shown;
    }
    const Bytes icp = d.subspan(hlen);
    const Bytes hdr = d.first(hlen);
    const std::string end = run.flood ? "" : "\n";
    if (icp[0] != 0) {
        if (run.verbose)
            shown.out = lead(run) + format("%zu bytes from ", len - hlen) + address(sender, run.numeric) + ": " +
                        message(icp) +
                        route(hdr, run.flood, run.numeric, run.routes) + end;
        return shown;
    }
    // Another process's: nothing. From another host than the target: only
    // under -v, and only an answer to one of our requests, uncounted.
    if (*native16(icp, 4) != (run.ident & 0xffff))
        return shown;
    const bool target = fromtarget(sender, run);
    if (!target && !run.verbose)
        return shown;
    // Byte 8 of the datagram, wherever a crafted header length puts it.
    const int ttl = d.size() > 8 ? d[8] : -1;
    const bool lines = !run.quiet && !run.flood;
    // A message taken whole whose checksum fails: damaged on the way.
    if (d.size() == len && !sumholds(icp)) {
        if (target && lines)
            shown.out = damagedline(icp, len - hlen, dotted(sender), ttl, run) +
                        route(hdr, false, run.numeric, run.routes) + end;
        return shown;
    }
    if (!asked(icp, run))
        return shown;
    if (!target) {
        if (lines)
            shown.out = replyline(icp, len - hlen, dotted(sender), ttl, timeof(icp, sec, usec, run), run) +
                        route(hdr, false, run.numeric, run.routes) + end;
        return shown;
    }
    const Count c = count(icp, sec, usec, run);
    if (run.quiet)
        return shown;
    if (run.flood) {
        shown.marks = "\b";
        shown.out = route(hdr, true, run.numeric, run.routes);
        return shown;
    }
    shown.out = replyline(icp, len - hlen, dotted(sender), ttl, c, run) + route(hdr, false, run.numeric, run.routes) + end;
    return shown;
}

std::string address6(const sockaddr_in6 &a, bool numeric)
{
    const std::string num = numeric6(a);
    const char *name = numeric ? nullptr : fakename6(a.sin6_addr.s6_addr);
    return name ? std::string(name) + " (" + num + ")" : num;
}

Shown datagram6(Bytes icp, std::size_t len, const sockaddr_in6 &from, int hoplimit, std::int32_t sec,
                std::int32_t usec, Run &run)
{
    Shown shown;
    if (icp.size() < 8) {
        if (run.verbose)
            shown.err = format("ping: packet too short (%zu bytes) from %s\n", len, numeric6(from).c_str());
        return shown;
    }
    if (icp[0] != 129 || icp[1] != 0) {
        bool kept = false;
        for (int t : HOUSEKEEPING)
            kept = kept || icp[0] == t;
        if (run.verbose && !kept)
            shown.out = lead(run) + format("%zu bytes from ", len) + address6(from, run.numeric) + ": " +
                        message6(icp) +
                        (run.flood ? "" : "\n");
        return shown;
    }
    // The kernel has checked the checksum.
    if (*native16(icp, 4) != (run.ident & 0xffff))
        return shown;
    const bool target = fromtarget6(from, run);
    if ((!target && !run.verbose) || !asked(icp, run))
        return shown;
    if (!target) {
        if (!run.quiet && !run.flood)
            shown.out = replyline(icp, len, numeric6(from), hoplimit, timeof(icp, sec, usec, run), run) + "\n";
        return shown;
    }
    const Count c = count(icp, sec, usec, run);
    if (run.quiet)
        return shown;
    if (run.flood) {
        shown.marks = "\b";
        return shown;
    }
    shown.out = replyline(icp, len, numeric6(from), hoplimit, c, run) + "\n";
    return shown;
}

// The round-trip figures are those of the definitions: the mean of the
// trips, and the root of the mean of the squared distances to it, both cut
// toward zero to whole microseconds (for -u), with 128-bit arithmetic.
std::string pathmtu(const char *host, int device, int path, int hdr)
{
    const int largest = hdr + 8 + 65460;
    const int through = device > 0 && device < path ? device : path;
    if (through < largest)
        return format("path MTU to %s: %d bytes\n", host, through);
    if (device == largest)
        return format("path MTU to %s: %d bytes\n", host, largest);
    return format("path MTU to %s: at least %d bytes\n", host, largest);
}

std::string summary(const Run &run, long transmitted, const char *host)
{
    std::string s = format("\n--- %s ping statistics ---\n", host) +
                    format("%ld packets transmitted, %ld packets received, ", transmitted, run.received);
    if (run.repeats)
        s += format("+%ld duplicates, ", run.repeats);
    if (transmitted)
        s += run.received > transmitted
                 ? std::string("-- somebody's printing up packets!")
                 : format("%d%% packet loss", static_cast<int>((transmitted - run.received) * 100 / transmitted));
    s += "\n";
    if (!run.timed)
        return s;
    if (!run.micro)
        return s + format("round-trip min/avg/max = %lld/%lld/%lld ms\n", static_cast<long long>(run.least),
                          static_cast<long long>(run.sum / run.timed), static_cast<long long>(run.most));
    const auto n = static_cast<__int128>(run.micros.size());
    __int128 total = 0;
    std::int64_t lo = run.micros[0], hi = run.micros[0];
    for (std::int64_t x : run.micros) {
        total += x;
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
    }
    // sum((n x - total)^2) / n^3 is the variance; the deviation cut is the
    // largest d with d^2 n^3 at most that sum.
    unsigned __int128 spread = 0;
    for (std::int64_t x : run.micros) {
        const __int128 d = n * x - total;
        spread += static_cast<unsigned __int128>(d < 0 ? -d : d) * static_cast<unsigned __int128>(d < 0 ? -d : d);
    }
    const auto n3 = static_cast<unsigned __int128>(n * n * n);
    std::uint64_t dev = 0;
    for (int bit = 62; bit >= 0; --bit) {
        const unsigned __int128 t = dev | std::uint64_t{1} << bit;
        if (t * t <= spread / n3 + 1 && t * t * n3 <= spread)
            dev = static_cast<std::uint64_t>(t);
    }
    return s + "round-trip min/avg/max/stddev = " + millis(lo) + "/" + millis(static_cast<std::int64_t>(total / n)) +
           "/" + millis(hi) + "/" + millis(static_cast<std::int64_t>(dev)) + " ms\n";
}

} // namespace model
