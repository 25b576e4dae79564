// Echo Requests: building, checksumming and sending them.
#include "ping.h"

void pinger() {}
std::uint16_t in_cksum(std::span<const std::uint8_t>) { return 0; }
