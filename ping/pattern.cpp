// The -p payload pattern.
#include "ping.h"

#include <cstdio>
#include <cstdlib>

static bool hexdigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Lays the pattern given as hex digits in patp over area in whole copies
// and echoes it, unless quiet. A text with anything but hex digits ends the
// run before a byte is written.
void fill(std::span<std::uint8_t> area, const char *patp)
{
    for (const char *cp = patp; *cp; ++cp)
        if (!hexdigit(*cp)) {
            die("ping: patterns must be specified as hex digits.\n");
        }

    unsigned pat[16] = {};
    int n = std::sscanf(patp, "%2x%2x%2x%2x%2x%2x%2x%2x%2x%2x%2x%2x%2x%2x%2x%2x", &pat[0], &pat[1],
                        &pat[2], &pat[3], &pat[4], &pat[5], &pat[6], &pat[7], &pat[8], &pat[9],
                        &pat[10], &pat[11], &pat[12], &pat[13], &pat[14], &pat[15]);

    std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (len > 0)
        for (std::size_t off = 0; len <= area.size() - off; off += len)
            for (std::size_t j = 0; j < len; ++j)
                area[off + j] = static_cast<std::uint8_t>(pat[j]);

    if (!(options & OPT_QUIET)) {
        std::fputs("PATTERN: 0x", stdout);
        for (std::size_t j = 0; j < len && j < area.size(); ++j)
            std::printf("%02x", area[j]);
        std::fputs("\n", stdout);
    }
}
