// What a device looks like as a Modbus unit: its record laid out as input
// registers and discrete inputs, the map docs/modbus.md lists. The map is
// part of the interface a SCADA is configured against: an address, once
// given a meaning, keeps it; new values go into the reserved space.
//
// The image is made on the polling thread from each record the outputs
// release; the server copies it under its lock and adds the age of the last
// good reading when it answers.
#pragma once

#include "plant/record/reading_record.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lornit::plant {

// Input registers (function 04), by their zero-based address on the wire.
// Every value of more than one register is sent most significant word
// first, each word high byte first.
namespace modbus_reg {
inline constexpr std::size_t kCounts = 0;              // u32 x16
inline constexpr std::size_t kTotals = 32;             // u64 x16
inline constexpr std::size_t kSeq = 96;                // u64
inline constexpr std::size_t kRates = 100;             // f32 x16
inline constexpr std::size_t kScaledTotals = 132;      // f64 x16
inline constexpr std::size_t kResult = 196;            // u16
inline constexpr std::size_t kAnswering = 197;         // u16, 0 or 1
inline constexpr std::size_t kAge = 198;               // u32, seconds
inline constexpr std::size_t kGlitches = 200;          // u64, the device's
inline constexpr std::size_t kChannelGlitches = 204;   // u64 x16
inline constexpr std::size_t kIdText = 300;            // 48 registers
inline constexpr std::size_t kVersionText = 348;       // 48 registers
inline constexpr std::size_t kTextRegisters = 48;      // 96 bytes of UTF-8
inline constexpr std::size_t kCount = 396;             // registers in the map
}  // namespace modbus_reg

// Discrete inputs (function 02).
namespace modbus_bit {
inline constexpr std::size_t kBreaks = 0;     // x16
inline constexpr std::size_t kShorts = 16;    // x16
inline constexpr std::size_t kLimits = 32;    // x4
inline constexpr std::size_t kAnswering = 36;
inline constexpr std::size_t kCount = 37;
}  // namespace modbus_bit

// The age register before the device's first good reading.
inline constexpr std::uint32_t kModbusNoAge = 0xFFFFFFFF;

struct ModbusImage {
    std::array<std::uint16_t, modbus_reg::kCount> registers{};
    std::array<std::uint8_t, modbus_bit::kCount> bits{};
    // When the last good reading was taken, on the steady clock; none
    // before the first. The age register is filled from it when answering.
    std::optional<SteadyClock::time_point> lastGood;
};

// The image of the device after `r`. A good reading sets every value; a
// failed one keeps the values of the last good one in `previous` (counts,
// rates, lamps; the totals it carries are the last good ones already) and
// sets only its result, seq and "answering" off. `now` and `wallNow` date
// the reading's `at` on the steady clock.
ModbusImage MakeModbusImage(const ModbusImage* previous, const ReadingRecord& r, SteadyClock::time_point now,
                            WallClock::time_point wallNow);

// The age register's value at `now`: whole seconds since the last good
// reading, kModbusNoAge without one.
std::uint32_t ModbusAge(const ModbusImage& image, SteadyClock::time_point now);

// Writes `value` into `registers` at `at`, most significant word first.
void PutU32(std::uint16_t* registers, std::uint32_t value);
void PutU64(std::uint16_t* registers, std::uint64_t value);

}  // namespace lornit::plant
