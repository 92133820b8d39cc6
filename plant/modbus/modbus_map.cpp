/*
 * Turns each device record into its Modbus image, the registers and discrete inputs laid out in
 * modbus_map.h, with multi-register values written high word first by the Put helpers.
 * MakeModbusImage starts from the previous image, so the values a failed reading does not touch
 * keep their last good state. Totals, scaled totals, glitches, seq, result, answering, texts and
 * age are rewritten on every record. ModbusAge derives the age register from lastGood and is
 * called again when answering, because the stored age goes stale.
 */
#include "plant/modbus/modbus_map.h"

#include "plant/record/channel_map.h"

#include <QByteArray>

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

namespace lornit::plant {

namespace {

// An absent value becomes a quiet NaN, so a client sees "no value" rather than zero. The float's
// bit pattern goes out as a u32.
void PutF32(std::uint16_t* registers, std::optional<double> value) {
    const float f = value ? static_cast<float>(*value) : std::numeric_limits<float>::quiet_NaN();
    PutU32(registers, std::bit_cast<std::uint32_t>(f));
}

void PutF64(std::uint16_t* registers, std::optional<double> value) {
    const double d = value ? *value : std::numeric_limits<double>::quiet_NaN();
    PutU64(registers, std::bit_cast<std::uint64_t>(d));
}

// UTF-8, two bytes a register, high byte first, zero-padded; cut at a
// character's start so that a text too long never ends in half a letter.
void PutText(std::uint16_t* registers, const std::optional<QString>& text) {
    // 48 registers hold 96 bytes.
    constexpr std::size_t kBytes = 2 * modbus_reg::kTextRegisters;
    QByteArray bytes = text ? text->toUtf8() : QByteArray();
    if (static_cast<std::size_t>(bytes.size()) > kBytes) {
        qsizetype end = static_cast<qsizetype>(kBytes);
        // Here bytes[end] is the first byte cut off. While it is a UTF-8 continuation byte
        // (10xxxxxx), step back so the cut falls at a character's start. Example: a two-byte
        // letter at bytes 95 and 96 makes bytes[96] a continuation byte, so end becomes 95 and the
        // whole letter is dropped.
        while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) {
            --end;
        }
        bytes.truncate(end);
    }
    bytes.resize(static_cast<qsizetype>(kBytes), '\0');
    for (std::size_t i = 0; i < modbus_reg::kTextRegisters; ++i) {
        // Example: the text "AB" gives the register 0x4142.
        registers[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]) << 8 |
                                                  static_cast<unsigned char>(bytes[2 * i + 1]));
    }
}

}  // namespace

// Example: 0x12345678 becomes the registers 0x1234 and 0x5678.
void PutU32(std::uint16_t* registers, std::uint32_t value) {
    registers[0] = static_cast<std::uint16_t>(value >> 16);
    registers[1] = static_cast<std::uint16_t>(value);
}

void PutU64(std::uint16_t* registers, std::uint64_t value) {
    PutU32(registers, static_cast<std::uint32_t>(value >> 32));
    PutU32(registers + 2, static_cast<std::uint32_t>(value));
}

ModbusImage MakeModbusImage(const ModbusImage* previous, const ReadingRecord& r, SteadyClock::time_point now,
                            WallClock::time_point wallNow) {
    namespace reg = modbus_reg;
    namespace bit = modbus_bit;
    // Starting from the copy is what lets a failed reading leave the last good counts, rates and
    // lamps in place.
    ModbusImage image = previous ? *previous : ModbusImage{};
    std::uint16_t* const regs = image.registers.data();
    const Reading& reading = r.reading;
    if (r.good()) {
        // The reading was taken at `at`; dated on the steady clock so that a
        // wall clock set later does not age it.
        const auto since = wallNow - r.at;
        // A negative span, where `at` is later than wallNow, is clamped to zero so that lastGood
        // is never after `now`. Example: a reading taken 3 s ago gives lastGood = now - 3 s.
        image.lastGood = now - (since.count() > 0 ? std::chrono::duration_cast<SteadyClock::duration>(since)
                                                  : SteadyClock::duration::zero());
        for (std::size_t c = 0; c < kChannels; ++c) {
            // Counts and lamps are written only when this reading fetched them; otherwise the
            // earlier values stay.
            if (reading.countsRead) {
                PutU32(regs + reg::kCounts + 2 * c, reading.counts[c]);
            }
            PutF32(regs + reg::kRates + 2 * c, r.rates[c]);
            if (reading.statusRead) {
                image.bits[bit::kBreaks + c] = reading.breaks[c] ? 1 : 0;
                image.bits[bit::kShorts + c] = reading.shorts[c] ? 1 : 0;
            }
        }
        if (reading.limitsRead) {
            for (std::size_t i = 0; i < kLimitSwitches; ++i) {
                image.bits[bit::kLimits + i] = reading.limits[i] ? 1 : 0;
            }
        }
    } else if (!previous) {
        // Nothing good yet: no rate to show.
        for (std::size_t c = 0; c < kChannels; ++c) {
            // Zeroed registers would read as a rate of 0.0, so the rates are set to NaN instead.
            PutF32(regs + reg::kRates + 2 * c, std::nullopt);
        }
    }
    std::uint64_t glitches = 0;
    for (std::size_t c = 0; c < kChannels; ++c) {
        const std::optional<std::uint64_t> total =
            r.totals ? std::optional<std::uint64_t>((*r.totals)[c]) : std::nullopt;
        // Without totals the register reads 0, and the scaled total below stays NaN.
        PutU64(regs + reg::kTotals + 4 * c, total.value_or(0));
        std::optional<double> scaled;
        if (total && r.channels[c].mapped) {
            // The exact decimal the other outputs write, to the nearest
            // double. Not strtod: under a locale with a decimal comma it
            // reads "123.45" as 123.
            const std::string text = ScaledValue(*total, r.channels[c]);
            double value = 0;
            std::from_chars(text.data(), text.data() + text.size(), value);
            scaled = value;
        }
        PutF64(regs + reg::kScaledTotals + 4 * c, scaled);
        PutU64(regs + reg::kChannelGlitches + 4 * c, r.glitches[c]);
        glitches += r.glitches[c];
    }
    PutU64(regs + reg::kGlitches, glitches);
    PutU64(regs + reg::kSeq, r.seq);
    regs[reg::kResult] = static_cast<std::uint16_t>(r.reading.result);
    regs[reg::kAnswering] = r.good() ? 1 : 0;
    image.bits[bit::kAnswering] = r.good() ? 1 : 0;
    PutText(regs + reg::kIdText, r.id);
    PutText(regs + reg::kVersionText, r.version);
    PutU32(regs + reg::kAge, ModbusAge(image, now));
    return image;
}

std::uint32_t ModbusAge(const ModbusImage& image, SteadyClock::time_point now) {
    if (!image.lastGood) {
        return kModbusNoAge;
    }
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - *image.lastGood).count();
    // Ages at or below zero read 0. Ages at or above kModbusNoAge stop at kModbusNoAge - 1, so
    // that a real age is never taken for "no good reading yet".
    return s <= 0 ? 0 : s >= static_cast<std::int64_t>(kModbusNoAge) ? kModbusNoAge - 1 : static_cast<std::uint32_t>(s);
}

}  // namespace lornit::plant
