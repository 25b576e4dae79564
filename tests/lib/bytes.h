// Byte strings for building test datagrams.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// The parts one after the other.
inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes r;
    for (const auto &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}
