#include "model.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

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

// ---- The message table ----

constexpr int ANY = -1;   // the code is not looked at
constexpr int OTHER = -2; // every code the rows of its type do not name

enum class Then {
    end,     // the line is all
    quote,   // the quoted datagram follows on the next lines
    gateway, // "(New addr: 0x%08x)" ends the line, then the quote
    pointer, // " 0x%02x" of byte 4 ends the line, then the quote
};

struct Row {
    int type;
    int code;
    const char *text;
    Then then;
};

constexpr Row MESSAGES[] = {
    {0, ANY, "Echo Reply", Then::end},
    {3, 0, "Destination Net Unreachable", Then::quote},
    {3, 1, "Destination Host Unreachable", Then::quote},
    {3, 2, "Destination Protocol Unreachable", Then::quote},
    {3, 3, "Destination Port Unreachable", Then::quote},
    {3, 4, "frag needed and DF set", Then::quote},
    {3, 5, "Source Route Failed", Then::quote},
    {3, OTHER, "Dest Unreachable, Bad Code: ", Then::quote},
    {4, ANY, "Source Quench", Then::quote},
    {5, 0, "Redirect Network", Then::gateway},
    {5, 1, "Redirect Host", Then::gateway},
    {5, 2, "Redirect Type of Service and Network", Then::gateway},
    {5, 3, "Redirect Type of Service and Host", Then::gateway},
    {5, OTHER, "Redirect, Bad Code: ", Then::gateway},
    {8, ANY, "Echo Request", Then::end},
    {11, 0, "Time to live exceeded", Then::quote},
    {11, 1, "Frag reassembly time exceeded", Then::quote},
    {11, OTHER, "Time exceeded, Bad Code: ", Then::quote},
    {12, ANY, "Parameter problem: pointer =", Then::pointer},
    {13, ANY, "Timestamp", Then::end},
    {14, ANY, "Timestamp Reply", Then::end},
    {15, ANY, "Information Request", Then::end},
    {16, ANY, "Information Reply", Then::end},
    {17, ANY, "Address Mask Request", Then::end},
    {18, ANY, "Address Mask Reply", Then::end},
};

// ---- The header dump ----

// One column of the value line: the bits (value >> shift) & mask of the
// field of width bytes at off, after lead, in digits hexadecimal digits;
// digits 0 is an address, printed dotted with a blank after it.
struct Column {
    std::size_t off;
    std::size_t width;
    unsigned shift;
    std::uint32_t mask;
    const char *lead;
    int digits;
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
    {12, 4, 0, 0xffffffff, " ", 0}, // Src
    {16, 4, 0, 0xffffffff, " ", 0}, // Dst
};

struct Transport {
    int protocol;
    const char *name;
};
constexpr Transport PORTED[] = {{6, "TCP"}, {17, "UDP"}};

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

std::string datacheck(Bytes data, int datalen)
{
    std::size_t n = data.size();
    if (static_cast<std::size_t>(datalen) < n)
        n = static_cast<std::size_t>(datalen);
    if (n > static_cast<std::size_t>(LARGEST))
        n = LARGEST;
    for (std::size_t i = TIMED_FROM; i < n; ++i) {
        if (data[i] == sent(i))
            continue;
        std::string s = format("\nwrong data byte #%zu should be 0x%x but was 0x%x", i, sent(i), data[i]);
        for (std::size_t j = 0; j < n; ++j)
            s += format("%s%x ", j % 32 ? "" : "\n\t", data[j]);
        return s;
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
    std::string s = TITLE;
    for (const Column &c : COLUMNS) {
        const auto v = field(ip, c.off, c.width);
        if (!v)
            return s + CUT + "\n";
        if (c.digits == 0)
            s += c.lead + dotted(&ip[c.off]) + " ";
        else
            s += c.lead + format("%0*x", c.digits, (*v >> c.shift) & c.mask);
    }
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
        s += std::string(t.name) + ":";
        const auto from = field(ip, at, 2);
        const auto to = field(ip, at + 2, 2);
        if (!from)
            return s + CUT + "\n";
        s += format(" from port %u", *from);
        if (!to)
            return s + CUT + "\n";
        s += format(", to port %u (decimal)\n", *to);
    }
    return s;
}

std::string message(Bytes icp)
{
    const auto type = field(icp, 0, 1);
    const auto code = field(icp, 1, 1);
    if (!type)
        return std::string(CUT) + "\n";
    // The rows of the type: one for any code, or one per code named and
    // one for the others.
    const Row *any = nullptr, *named = nullptr, *other = nullptr;
    for (const Row &r : MESSAGES) {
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
    const Bytes quoted = icp.size() < 8 ? Bytes{} : icp.subspan(8);
    switch (row->then) {
    case Then::end:
        return s + "\n";
    case Then::quote:
        return s + "\n" + quote(quoted);
    case Then::gateway:
        if (const auto gw = field(icp, 4, 4))
            return s + format("(New addr: 0x%08x)\n", *gw) + quote(quoted);
        return s + CUT + "\n";
    case Then::pointer:
        if (const auto ptr = field(icp, 4, 1))
            return s + format(" 0x%02x\n", *ptr) + quote(quoted);
        return s + CUT + "\n";
    }
    return s;
}

Shown datagram(Bytes d, const std::uint8_t sender[4], std::int32_t sec, std::int32_t usec, Run &run)
{
    Shown shown;
    const std::size_t hlen = d.empty() ? 0 : (d[0] & 0xfu) * 4;
    if (d.size() < hlen + 8) {
        if (run.verbose)
            shown.err = format("ping: packet too short (%zu bytes) from %s\n", d.size(), dotted(sender).c_str());
        return shown;
    }
    const Bytes icp = d.subspan(hlen);
    const Bytes hdr = d.first(hlen);
    const std::string end = run.flood ? "" : "\n";
    if (icp[0] != 0) {
        if (run.verbose)
            shown.out = format("%zu bytes from ", icp.size()) + address(sender, run.numeric) + ": " + message(icp) +
                        route(hdr, run.flood, run.numeric, run.routes) + end;
        return shown;
    }
    if (*native16(icp, 4) != (run.ident & 0xffff))
        return shown;

    const unsigned seq = *native16(icp, 6);
    bool dup = false;
    for (unsigned s : run.answered)
        dup = dup || s % 1024 == seq % 1024;
    run.answered.insert(seq);
    ++(dup ? run.repeats : run.received);

    const bool timed = run.datalen >= 8 && icp.size() >= 16;
    std::int32_t trip = 0;
    if (timed) {
        const std::int32_t s0 = native32(icp, 8), u0 = native32(icp, 12);
        const int borrow = wrap(std::int64_t{usec} - u0) < 0;
        const std::int32_t dsec = wrap(std::int64_t{sec} - s0 - borrow);
        const std::int32_t dusec = wrap(std::int64_t{usec} - u0 + borrow * 1000000);
        trip = wrap(std::int64_t{dsec} * 1000 + dusec / 1000);
        run.sum += trip;
        ++run.timed;
        run.least = trip < run.least ? trip : run.least;
        run.most = trip > run.most ? trip : run.most;
    }
    if (run.quiet)
        return shown;
    if (run.flood) {
        shown.marks = "\b";
        shown.out = route(hdr, true, run.numeric, run.routes);
        return shown;
    }
    std::string line = format("%zu bytes from %s: icmp_seq=%u", icp.size(), dotted(sender).c_str(), seq);
    if (d.size() > 8)
        line += format(" ttl=%u", d[8]);
    if (timed)
        line += format(" time=%ld ms", static_cast<long>(trip));
    if (dup)
        line += " (DUP!)";
    shown.out = line + datacheck(icp.subspan(8), run.datalen) + route(hdr, false, run.numeric, run.routes) + end;
    return shown;
}

} // namespace model
