// Byte strings for building test datagrams.
#pragma once

#include <cstddef>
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

// Writes v big-endian at off; nothing when it would not fit.
inline void put16(Bytes &b, std::size_t off, std::uint16_t v)
{
    std::uint8_t *d = b.data();
    if (!d || off + 2 > b.size())
        return;
    d[off] = static_cast<std::uint8_t>(v >> 8);
    d[off + 1] = static_cast<std::uint8_t>(v);
}

// The same for a 32-bit value.
inline void put32(Bytes &b, std::size_t off, std::uint32_t v)
{
    put16(b, off, static_cast<std::uint16_t>(v >> 16));
    put16(b, off + 2, static_cast<std::uint16_t>(v));
}
