// The route report: IP option bytes of received headers and the text they
// print, one header at a time and in runs that exercise the route cache.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "bytes.h"
#include "capture.h"
#include "netlab.h"
#include "ping.h"

namespace {

// A received IPv4 header carrying the given option bytes (a multiple of 4).
Bytes hdr(const Bytes &opts)
{
    EXPECT_EQ(opts.size() % 4, 0u);
    Bytes h = {static_cast<std::uint8_t>(0x40 | (20 + opts.size()) / 4), 0, 0, 84, 0, 1, 0, 0, 64, 1, 0, 0,
               127, 0, 0, 1, 127, 0, 0, 1};
    return cat({h, opts});
}

// Option bytes padded with zeros to the full 40.
Bytes pad(const Bytes &opts)
{
    Bytes r = opts;
    r.resize(40, 0);
    return r;
}

const Bytes A1 = {192, 0, 2, 1};
const Bytes A2 = {198, 51, 100, 7};
const Bytes A2X = {198, 51, 100, 8};

struct Call {
    int opts;
    Bytes opt; // option bytes
};

// Runs the report over the headers in turn in one process (one route
// cache), each report followed by "|".
std::string report(const std::vector<Call> &calls)
{
    Captured c = capture([&] {
        for (const auto &call : calls) {
            options = call.opts;
            Bytes h = hdr(call.opt);
            // As reply processing does: the names first, then the report.
            if (!(options & OPT_NUMERIC)) {
                askroute(h);
                waitnames();
            }
            pr_options(h);
            std::printf("|");
        }
    });
    EXPECT_EQ(c.signal, 0);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "");
    return c.out;
}

constexpr int N = OPT_NUMERIC;

// Record Route with pointer 12: two addresses recorded, seven free slots.
Bytes rr2(const Bytes &a, const Bytes &b, std::uint8_t ptr = 12) { return pad(cat({{7, 39, ptr}, a, b})); }
const std::string LIST2 = "\nRR: \t192.0.2.1\n\t198.51.100.7";
const std::string LIST2X = "\nRR: \t192.0.2.1\n\t198.51.100.8";

} // namespace

TEST(Route, OneHeader)
{
    Bytes nine = {7, 39, 40};
    std::string list9 = "\nRR: ";
    for (std::uint8_t i = 1; i <= 9; ++i) {
        nine.insert(nine.end(), {192, 0, 2, i});
        list9 += std::string(i > 1 ? "\n" : "") + "\t192.0.2." + std::to_string(i);
    }
    struct Case {
        const char *name;
        Bytes opt;
        std::string want;
    } cases[] = {
        {"no options", {}, ""},
        {"nop nop end", {1, 1, 0, 0}, "\nNOP\nNOP"},
        {"nothing after the end", {0, 1, 1, 1}, ""},
        {"unknown types byte by byte", {0x44, 0x04, 0x05, 0x00},
         "\nunknown option 44\nunknown option 4\nunknown option 5"},
        {"router alert", {0x94, 0x04, 0x00, 0x00}, "\nunknown option 94\nunknown option 4"},
        {"rr nothing recorded", pad({7, 39, 4}), ""},
        // Pointer or length below 5: nothing, and exactly 3 bytes passed over.
        {"rr pointer 3", {7, 39, 3, 1}, "\nNOP"},
        {"rr length 4", {7, 4, 40, 1}, "\nNOP"},
        {"rr two recorded", rr2(A1, A2), LIST2},
        // The walk goes on at the first byte of the third slot.
        {"rr two recorded, byte after", pad(cat({{7, 39, 12}, A1, A2, {1}})), LIST2 + "\nNOP"},
        {"rr full", pad(nine), list9},
        {"rr zero address", pad(cat({{7, 11, 12}, {0, 0, 0, 0}, A1})), "\nRR: \t0.0.0.0\n\t192.0.2.1"},
        {"lsrr length 3", {131, 3, 4, 0}, "\nLSRR: "},
        {"lsrr length 4", {131, 4, 4, 1}, "\nLSRR: \nNOP"},
        {"lsrr length 11", pad(cat({{131, 11, 4}, A1, A2})), "\nLSRR: \t192.0.2.1\n\t198.51.100.7"},
        {"lsrr length 12, byte after", pad(cat({{131, 12, 4}, A1, A2, {1}})),
         "\nLSRR: \t192.0.2.1\n\t198.51.100.7\nNOP"},
        // Options that run past the end of the header: what is there whole,
        // then the mark, and the walk ends.
        {"rr past the end", cat({{7, 39, 40}, A1, {198}}), "\nRR: \t192.0.2.1 (truncated)"},
        {"rr first address cut", {1, 1, 7, 39, 40, 192, 0, 2}, "\nNOP\nNOP\nRR:  (truncated)"},
        {"rr pointer missing", {1, 1, 7, 39}, "\nNOP\nNOP\nRR:  (truncated)"},
        {"rr length missing", {1, 1, 1, 7}, "\nNOP\nNOP\nNOP\nRR:  (truncated)"},
        {"lsrr past the end", cat({{131, 39, 4}, A1, {198}}), "\nLSRR: \t192.0.2.1 (truncated)"},
        {"lsrr length missing", {1, 1, 1, 131}, "\nNOP\nNOP\nNOP\nLSRR:  (truncated)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report({{N, c.opt}}), c.want + "|");
    }
}

// The same-route shortcut and what replaces or keeps the cache.
TEST(Route, SameRoute)
{
    const Bytes nopfirst = pad(cat({{1, 7, 39, 12}, A1, A2}));
    const Bytes cut = cat({{7, 39, 12}, A1, {198}});
    const std::string same = "\t(same route)";
    struct Case {
        const char *name;
        std::vector<Call> calls;
        std::string want;
    } cases[] = {
        {"same again", {{N, rr2(A1, A2)}, {N, rr2(A1, A2)}, {N, rr2(A1, A2)}}, LIST2 + "|" + same + "|" + same + "|"},
        // Flood mode lists every time, and its lists fill the cache.
        {"flood",
         {{N | OPT_FLOOD, rr2(A1, A2)}, {N | OPT_FLOOD, rr2(A1, A2)}, {N, rr2(A1, A2)}},
         LIST2 + "|" + LIST2 + "|" + same + "|"},
        {"last byte differs",
         {{N, rr2(A1, A2)}, {N, rr2(A1, A2X)}, {N, rr2(A1, A2X)}, {N, rr2(A1, A2)}},
         LIST2 + "|" + LIST2X + "|" + same + "|" + LIST2 + "|"},
        {"after a nop",
         {{N, rr2(A1, A2)}, {N, nopfirst}, {N, nopfirst}, {N, rr2(A1, A2)}},
         LIST2 + "|\nNOP" + LIST2 + "|\nNOP" + LIST2 + "|" + same + "|"},
        // Same addresses, another route length (pointer 11: n 7, not 8).
        {"other n", {{N, rr2(A1, A2)}, {N, rr2(A1, A2, 11)}}, LIST2 + "|" + LIST2 + "|"},
        // A cut list is never the same route and empties the cache.
        {"cut list", {{N, rr2(A1, A2)}, {N, cut}, {N, cut}, {N, rr2(A1, A2)}},
         LIST2 + "|\nRR: \t192.0.2.1 (truncated)|\nRR: \t192.0.2.1 (truncated)|" + LIST2 + "|"},
        // Reports that list nothing, and source routes, leave it alone.
        {"others keep it",
         {{N, rr2(A1, A2)}, {N, pad({7, 39, 4})}, {N, pad(cat({{131, 11, 4}, A1, A2}))}, {N, rr2(A1, A2)}},
         LIST2 + "||\nLSRR: \t192.0.2.1\n\t198.51.100.7|" + same + "|"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report(c.calls), c.want);
    }
}

// Names for the addresses of both kinds of list, asked for by the walk that
// prints nothing; 0.0.0.0 is shown without a lookup even when a name for it
// is known.
TEST(Route, Names)
{
    REQUIRE_ROOT();
    std::string out, why;
    ASSERT_TRUE(innetns([&] { out = report({{0, pad(cat({{7, 15, 16}, {0, 0, 0, 0}, A1, A2, {131, 7, 4}, A2}))}}); },
                        &why, "0.0.0.0 zero.test\n192.0.2.1 gw.test\n198.51.100.7 peer.test\n"))
        << why;
    EXPECT_EQ(out, "\nRR: \t0.0.0.0\n\tgw.test (192.0.2.1)\n\tpeer.test (198.51.100.7)\nLSRR: \tpeer.test (198.51.100.7)|");
}
