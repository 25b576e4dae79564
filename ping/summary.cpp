// The statistics summary that ends every run.
//
// Called from the main flow only (the handlers just set flags), so the
// counts are settled and the summary is printed once, whole.
#include "ping.h"

#include <cstdio>
#include <cstdlib>

void finish()
{
    std::signal(SIGINT, SIG_IGN);
    std::putchar('\n');
    std::fflush(stdout);
    std::printf("--- %s ping statistics ---\n", hostname);
    std::printf("%ld packets transmitted, ", static_cast<long>(ntransmitted));
    std::printf("%ld packets received, ", static_cast<long>(nreceived));
    if (nrepeats)
        std::printf("+%ld duplicates, ", static_cast<long>(nrepeats));
    if (ntransmitted) {
        if (nreceived > ntransmitted) {
            std::fputs("-- somebody's printing up packets!", stdout);
        } else {
            // In 64 bits: the product leaves the 32-bit range once more
            // than 21 474 836 requests are unanswered.
            const std::int64_t lost = std::int64_t{ntransmitted} - nreceived;
            std::printf("%d%% packet loss", static_cast<int>(lost * 100 / ntransmitted));
        }
    }
    std::putchar('\n');
    if (nreceived && timing) {
        // Duplicates were timed too, so they count in the divisor.
        const std::uint32_t n = static_cast<std::uint32_t>(nreceived) + static_cast<std::uint32_t>(nrepeats);
        std::printf("round-trip min/avg/max = %ld/%lu/%ld ms\n", static_cast<long>(tmin),
                    static_cast<unsigned long>(tsum / n), static_cast<long>(tmax));
    }
    std::exit(0);
}
