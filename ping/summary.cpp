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
    const int probed = prober == PMTU_PROBE ? pmtuend() : -1;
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
    // Only the replies whose time went into the sum (duplicates among them)
    // make the figures; the average of 32-bit times fits a long.
    if (ntimed)
        std::printf("round-trip min/avg/max = %ld/%ld/%ld ms\n", static_cast<long>(tmin),
                    static_cast<long>(tsum / ntimed), static_cast<long>(tmax));
    // A summary that did not reach its reader is no result.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("ping");
        std::exit(1);
    }
    // A run with a deadline tells by its status whether anything answered;
    // a probe of the path's MTU whether it found it.
    std::exit(probed >= 0 ? probed : deadline && !nreceived ? 1 : 0);
}
