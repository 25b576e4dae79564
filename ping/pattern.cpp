// The -p payload pattern.
#include "ping.h"

void fill(std::span<std::uint8_t>, const char *) {}
