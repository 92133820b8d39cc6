// The ЛОРНИТ bus protocol's vocabulary, in one place: how a frame is built,
// the requests the device knows, and where its values live. The link
// (Umod07), the read cycle and the simulator all take their bytes from
// here. The tests build their frames on their own (tests/support/frames.h),
// so that they check this file against the device rather than against
// itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lornit::protocol {

// ---------------------------------------------------------------------------
// Frames
//
// Both directions: start, address, NOT address, command, sub-command, N,
// N data bytes, checksum. The reply repeats the request's address, command
// and sub-command.

inline constexpr std::uint8_t kRequestStart = 0x55;
inline constexpr std::uint8_t kReplyStart = 0xAA;

// Byte positions within a frame.
inline constexpr std::size_t kStartAt = 0;
inline constexpr std::size_t kAddressAt = 1;
inline constexpr std::size_t kComplementAt = 2;
inline constexpr std::size_t kCommandAt = 3;
inline constexpr std::size_t kSubCommandAt = 4;
inline constexpr std::size_t kLengthAt = 5;
inline constexpr std::size_t kDataAt = 6;

// The header (start to N) and the checksum: a frame is N + 7 bytes.
inline constexpr int kHeaderBytes = 6;
inline constexpr int kFrameOverhead = kHeaderBytes + 1;
constexpr int FrameLength(int dataBytes) { return dataBytes + kFrameOverhead; }

// The most data bytes one reply carries; the device never sends more, so a
// longer length byte marks a frame as broken.
inline constexpr int kMaxReplyData = 96;
inline constexpr int kMaxReplyFrame = FrameLength(kMaxReplyData);
// The request's length travels to the write as one byte: N + 7 <= 255.
inline constexpr int kMaxRequestData = 248;

constexpr std::uint8_t Complement(std::uint8_t byte) { return static_cast<std::uint8_t>(~byte); }

// NOT of the 8-bit sum of every byte before the checksum.
constexpr std::uint8_t Checksum(const std::uint8_t* bytes, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += bytes[i];
    }
    return Complement(static_cast<std::uint8_t>(sum));
}

// ---------------------------------------------------------------------------
// Requests: command and sub-command

struct Command {
    std::uint8_t code;
    std::uint8_t sub;
};

inline constexpr Command kReadDeviceId{0x00, 0x00};         // no data; the reply is the text
inline constexpr Command kReadSoftwareVersion{0x00, 0x01};  // likewise
// Data: start address, most significant byte first, and the byte count.
inline constexpr Command kReadMemory{0x0F, 0x01};
inline constexpr int kReadMemoryDataBytes = 3;
// Data: the first register and the count.
inline constexpr Command kReadRegisters{0x0C, 0x01};
inline constexpr int kReadRegistersDataBytes = 2;

// ---------------------------------------------------------------------------
// The device's block map. Multi-byte values come most significant byte
// first.

struct MemoryBlock {
    std::uint16_t start;
    std::uint8_t bytes;
};
struct RegisterBlock {
    std::uint8_t first;
    std::uint8_t bytes;
};

// The 16 counts, 4 bytes each, channel 1 first.
inline constexpr MemoryBlock kCounts{0x0400, 64};
// One byte the continuous cycle asks for and never uses.
inline constexpr MemoryBlock kSpare{0x0600, 1};
// Break 1-8, break 9-16, short circuit 1-8, short circuit 9-16; bit k of a
// byte is the (k+1)-th channel of its eight.
inline constexpr RegisterBlock kStatus{0x22, 4};
// Limit switches 1 to 4, a byte each; any value but 0 means closed.
inline constexpr MemoryBlock kLimitSwitches{0x0500, 4};

// The requests as a frame trace names them, for example
// "ReadMemory 0x0400 x64".
inline constexpr const char* kDeviceIdName = "ReadDeviceId";
inline constexpr const char* kSoftwareVersionName = "ReadSoftwareVersion";
std::string RequestName(MemoryBlock block);
std::string RequestName(RegisterBlock block);

}  // namespace lornit::protocol
