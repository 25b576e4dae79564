// The -p payload pattern.
#include "ping.h"

#include <cstdio>
#include <cstdlib>

// The value of a hex digit, or -1 for any other character.
static int hexdigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Lays the pattern given as hex digits in patp over area in whole copies
// and echoes it, unless quiet. A text with anything but hex digits ends the
// run before a byte is written.
void fill(std::span<std::uint8_t> area, const char *patp)
{
    for (const char *cp = patp; *cp; ++cp)
        if (hexdigit(*cp) < 0) {
            die("ping: patterns must be specified as hex digits.\n");
        }

    // Two digits a byte, a lone last digit a byte of its own; the digits
    // after the 16th byte's are ignored.
    std::uint8_t pat[16];
    std::size_t len = 0;
    for (const char *cp = patp; *cp && len < sizeof pat; ++len) {
        int v = hexdigit(*cp++);
        if (*cp)
            v = v << 4 | hexdigit(*cp++);
        pat[len] = static_cast<std::uint8_t>(v);
    }
    if (len > 0)
        for (std::size_t off = 0; len <= area.size() - off; off += len)
            for (std::size_t j = 0; j < len; ++j)
                area[off + j] = pat[j];

    if (!(options & OPT_QUIET)) {
        std::printf("PATTERN: 0x");
        for (std::size_t j = 0; j < len && j < area.size(); ++j)
            std::printf("%02x", area[j]);
        std::printf("\n");
    }
}
