// Diagnostics of ICMP messages other than Echo Replies, and address text.
#include "ping.h"

void pr_icmph(std::span<const std::uint8_t>) {}
void pr_retip(std::span<const std::uint8_t>) {}
void pr_iph(std::span<const std::uint8_t>) {}
const char *pr_addr(std::uint32_t) { return ""; }
