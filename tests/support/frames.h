// Frames written out independently of the simulator's own code, so the
// tests check it against the protocol rather than against itself.
#pragma once

#include <cstdint>
#include <vector>

namespace lornit::test::frames {

using Bytes = std::vector<std::uint8_t>;

// The checksum makes the low byte of the sum of all bytes, itself included, equal 0xFF. For
// example, a sum of 0x1234 gives 0xFF - 0x34 = 0xCB.
inline Bytes withChecksum(Bytes f) {
    unsigned sum = 0;
    for (const std::uint8_t b : f) {
        sum += b;
    }
    f.push_back(static_cast<std::uint8_t>(0xFF - (sum & 0xFF)));
    return f;
}

// start, address, ~address, command, sub-command, N, data, checksum
inline Bytes frame(std::uint8_t start, std::uint8_t address, std::uint8_t command, std::uint8_t sub,
                   const Bytes& data) {
    // The address is followed by its complement, so address 0x01 is sent as 0x01 0xFE. N is the
    // data length truncated to one byte.
    Bytes f = {start, address, static_cast<std::uint8_t>(0xFF - address), command, sub,
               static_cast<std::uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    return withChecksum(f);
}
inline Bytes request(std::uint8_t address, std::uint8_t command, std::uint8_t sub, const Bytes& data = {}) {
    // Requests begin with 0x55; replies use 0xAA.
    return frame(0x55, address, command, sub, data);
}
inline Bytes reply(std::uint8_t address, std::uint8_t command, std::uint8_t sub, const Bytes& data) {
    return frame(0xAA, address, command, sub, data);
}

inline Bytes idRequest(std::uint8_t a) { return request(a, 0x00, 0x00); }
inline Bytes versionRequest(std::uint8_t a) { return request(a, 0x00, 0x01); }
inline Bytes memoryRequest(std::uint8_t a, std::uint16_t start, std::uint8_t count) {
    // The start address goes high byte first: 0x0500 becomes 0x05 0x00, followed by the byte
    // count.
    return request(a, 0x0F, 0x01,
                   {static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start & 0xFF), count});
}
inline Bytes registerRequest(std::uint8_t a, std::uint8_t first, std::uint8_t count) {
    return request(a, 0x0C, 0x01, {first, count});
}

// Each value becomes four bytes, most significant first: 0x11223344 becomes 11 22 33 44.
inline Bytes bigEndian(const std::vector<std::uint32_t>& values) {
    Bytes out;
    for (const std::uint32_t v : values) {
        out.push_back(static_cast<std::uint8_t>(v >> 24));
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

}  // namespace lornit::test::frames
