// Echo Replies: matching, timing, duplicates, the reply line.
#include "ping.h"

void pr_pack(std::span<const std::uint8_t>, const sockaddr_in &) {}
void pr_pack(std::span<const std::uint8_t>, const sockaddr_in &, tv32) {}
void tvsub(tv32 &, const tv32 &) {}
