// The payload pattern.
//
// Input: bytes 0-1 the size of the area (little-endian, below 4096), byte 2
// bit 0 quiet; the rest is the pattern text, up to its first NUL.
#include <cstdio>
#include <cstring>
#include <vector>

#include "harness.h"
#include "ping.h"

namespace {

constexpr std::uint8_t UNTOUCHED = 0xee;

struct Call {
    std::span<std::uint8_t> area;
    const char *text;
};

void call(void *arg)
{
    auto *c = static_cast<Call *>(arg);
    fill(c->area, c->text);
}

int hexval(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

bool ishex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    harnessinit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return -1;
    const std::size_t areasize = (data[0] | data[1] << 8) % 4096;
    options = (data[2] & 1) ? OPT_QUIET : 0;
    const std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
    const char *patp = text.c_str(); // ends at the first NUL
    const std::size_t textlen = std::strlen(patp);
    // The area on the heap at its exact size, so a write past it is seen.
    std::vector<std::uint8_t> area(areasize, UNTOUCHED);
    Call c{std::span<std::uint8_t>(area), patp};

    int status = 0;
    begincapture();
    const bool returned = runcaught(call, &c, status);
    const Output o = endcapture();

    bool allhex = true;
    for (std::size_t i = 0; i < textlen; ++i)
        allhex = allhex && ishex(patp[i]);
    if (!printable(o.out) || !printable(o.err))
        broken("output holds a byte that is not printable", o.out + o.err);
    if (!returned) {
        if (allhex || status != 1 || o.err != "ping: patterns must be specified as hex digits.\n" || !o.out.empty())
            broken("a rejected pattern not reported as such", o.err);
        for (std::uint8_t b : area)
            if (b != UNTOUCHED)
                broken("a rejected pattern wrote into the area");
        return 0;
    }
    if (!allhex)
        broken("a pattern with other characters than hex digits taken");

    // Pairs of digits, at most 16 bytes; the area holds whole copies of them.
    std::uint8_t pat[16];
    std::size_t n = 0;
    for (std::size_t i = 0; i < textlen && n < 16; i += 2, ++n)
        pat[n] = static_cast<std::uint8_t>(i + 1 < textlen ? hexval(patp[i]) << 4 | hexval(patp[i + 1])
                                                           : hexval(patp[i]));
    const std::size_t filled = n ? areasize / n * n : 0;
    for (std::size_t i = 0; i < areasize; ++i)
        if (area[i] != (i < filled ? pat[i % n] : UNTOUCHED))
            broken("the area does not hold whole copies of the pattern");
    std::string want;
    if (!(options & OPT_QUIET)) {
        want = "PATTERN: 0x";
        char hex[3];
        for (std::size_t j = 0; j < n && j < areasize; ++j) {
            std::snprintf(hex, sizeof hex, "%02x", area[j]);
            want += hex;
        }
        want += "\n";
    }
    if (o.out != want)
        broken("the echoed pattern is not the bytes laid down", o.out);
    return 0;
}
