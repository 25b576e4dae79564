// The report of IP options carried by received headers.
//
// Walks the options area (bytes 20 to the header length) and prints No
// Operation options, Record Route and Loose Source and Record Route lists
// and the type of any other option. A Record Route list that repeats the
// one printed last is shortened to "\t(same route)".
//
// The same walk, made with ask set, prints nothing and changes nothing: it
// asks for the names of the addresses the report will show (askname), so
// that they are looked up before the report is printed.
#include "ping.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

constexpr int TYPE_EOL = 0;    // End of Option List
constexpr int TYPE_NOP = 1;    // No Operation
constexpr int TYPE_RR = 7;     // Record Route
constexpr int TYPE_LSRR = 131; // Loose Source and Record Route

constexpr std::size_t IPHDR_MIN = 20;   // options start here
constexpr std::size_t IPHDR_MAX = 60;   // a 4-bit length field in words
constexpr std::size_t ROUTE_START = 3;  // addresses follow type, length, pointer
constexpr std::size_t MAX_IPOPTLEN = IPHDR_MAX - IPHDR_MIN;

// A route that lies inside the header fits the cache.
static_assert(IPHDR_MAX - (IPHDR_MIN + ROUTE_START) <= MAX_IPOPTLEN);

// Route cache: the last Record Route list printed.
static int old_rrlen;                       // its n (0: nothing cached)
static std::uint8_t old_rr[MAX_IPOPTLEN];   // its route, first 4 * k bytes

// Prints k address entries from off, one newline between two (with ask:
// asks for their names instead). An entry that does not lie wholly inside
// hdr ends the list with the mark; returns false then.
static bool pr_entries(std::span<const std::uint8_t> hdr, std::size_t off, std::size_t k, bool ask)
{
    for (std::size_t i = 0; i < k; ++i) {
        std::uint32_t a;
        if (!getaddr(hdr, off + 4 * i, a)) {
            if (!ask)
                std::printf("%s", TRUNCATED);
            return false;
        }
        if (ask) {
            if (a != 0)
                askname(AF_INET, &a);
            continue;
        }
        if (i > 0)
            std::printf("\n");
        if (a == 0)
            std::printf("\t0.0.0.0");
        else
            std::printf("\t%s", pr_addr(a));
    }
    return true;
}

// Handles the Record Route option at p. Returns the bytes it occupies, or
// 0 when it runs past the end of the header and the walk has to end.
static std::size_t pr_rr(std::span<const std::uint8_t> hdr, std::size_t p, bool ask)
{
    int len = get8(hdr, p + 1);
    if (len >= 0 && len <= 4)
        return ROUTE_START; // n <= 0 whatever the pointer: nothing to report
    int ptr = get8(hdr, p + 2);
    if (len < 0 || ptr < 0) {
        // The header ends inside the option's fixed part: nothing is known
        // of the list but that it was cut. The cache is left as it is.
        if (!ask)
            std::printf("\nRR: %s", TRUNCATED);
        return 0;
    }
    int n = (ptr < len ? ptr : len) - 4;
    if (n <= 0)
        return ROUTE_START;
    std::size_t k = static_cast<std::size_t>(n + 3) / 4;
    std::size_t route = p + ROUTE_START;
    if (ask) {
        // A list that will show as the same route names nothing, but its
        // addresses were asked for when it was listed: no lookup either way.
        pr_entries(hdr, route, k, ask);
        return has(hdr, route, 4 * k) ? ROUTE_START + 4 * k : 0;
    }
    if (!has(hdr, route, 4 * k)) {
        // A list cut by the end of the header: the addresses that are there
        // whole, then the mark. It never counts as the same route, and it
        // empties the cache, so the next whole list is printed in full: the
        // list shown last was not that route.
        old_rrlen = 0;
        std::memset(old_rr, 0, sizeof old_rr);
        std::printf("\nRR: ");
        pr_entries(hdr, route, k, ask);
        return 0;
    }
    auto cur = hdr.subspan(route, 4 * k);
    if (n == old_rrlen && p == IPHDR_MIN && std::memcmp(cur.data(), old_rr, cur.size()) == 0 &&
        !(options & OPT_FLOOD)) {
        std::printf("\t(same route)");
        return ROUTE_START + 4 * k;
    }
    old_rrlen = n;
    // 4 * k is within the header's options, at most sizeof old_rr.
    std::memcpy(old_rr, cur.data(), std::min(cur.size(), sizeof old_rr));
    std::printf("\nRR: ");
    pr_entries(hdr, route, k, ask);
    return ROUTE_START + 4 * k;
}

// Handles the Loose Source and Record Route option at p, as pr_rr.
static std::size_t pr_lsrr(std::span<const std::uint8_t> hdr, std::size_t p, bool ask)
{
    if (!ask)
        std::printf("\nLSRR: ");
    int len = get8(hdr, p + 1);
    if (len < 0) {
        if (!ask)
            std::printf("%s", TRUNCATED);
        return 0;
    }
    if (len <= 4)
        return ROUTE_START;
    std::size_t k = static_cast<std::size_t>(len - 1) / 4;
    if (!pr_entries(hdr, p + ROUTE_START, k, ask))
        return 0;
    return ROUTE_START + 4 * k;
}

// The walk over the options of hdr, the received IPv4 header, exactly its
// header length long.
static void walk(std::span<const std::uint8_t> hdr, bool ask)
{
    // The header length comes from a 4-bit field; a longer view is taken
    // only as far as a header can reach.
    if (hdr.size() > IPHDR_MAX)
        hdr = hdr.first(IPHDR_MAX);
    std::size_t p = IPHDR_MIN;
    while (p < hdr.size()) {
        std::size_t used = 1;
        switch (int type = get8(hdr, p)) {
        case TYPE_EOL:
            return;
        case TYPE_NOP:
            if (!ask)
                std::printf("\nNOP");
            break;
        case TYPE_RR:
            used = pr_rr(hdr, p, ask);
            break;
        case TYPE_LSRR:
            used = pr_lsrr(hdr, p, ask);
            break;
        default:
            // The option's own length byte is not used: the next byte is
            // taken as a type of its own.
            if (!ask)
                std::printf("\nunknown option %x", static_cast<unsigned>(type));
            break;
        }
        if (used == 0)
            return;
        p += used;
    }
}

void pr_options(std::span<const std::uint8_t> hdr)
{
    walk(hdr, false);
}

void askroute(std::span<const std::uint8_t> hdr)
{
    walk(hdr, true);
}
