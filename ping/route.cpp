// The report of IP options carried by received headers.
#include "ping.h"

void pr_options(std::span<const std::uint8_t>) {}
