// The register map in-process, where the run test cannot reach: a text too
// long for its registers cut at a letter, not inside one; a scaled total
// exact to its decimal; the words of a value in their order; the age
// counted from the last good reading, through failed ones, and before any;
// which listen addresses are warned about.
#include "plant/modbus/modbus_map.h"
#include "plant/record/channel_map.h"
#include "tests/support/comma_locale.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

using lornit::plant::ChannelMap;
using lornit::plant::MakeModbusImage;
using lornit::plant::ModbusAge;
using lornit::plant::ReadingRecord;
using lornit::plant::SteadyClock;
using lornit::plant::WallClock;
namespace reg = lornit::plant::modbus_reg;

namespace {

std::string TextOf(const lornit::plant::ModbusImage& image, std::size_t at) {
    std::string bytes;
    for (std::size_t i = 0; i < reg::kTextRegisters; ++i) {
        bytes += static_cast<char>(image.registers[at + i] >> 8);
        bytes += static_cast<char>(image.registers[at + i] & 0xFF);
    }
    return bytes.substr(0, bytes.find('\0'));
}

ReadingRecord Good() {
    ReadingRecord r;
    r.address = 7;
    r.seq = 0x0102030405060708ULL;
    r.reading.countsRead = r.reading.statusRead = r.reading.limitsRead = true;
    r.reading.counts[0] = 0xDEADBEEF;
    r.totals.emplace();
    (*r.totals)[0] = 0x1122334455667788ULL;
    return r;
}

}  // namespace

TEST(ModbusMap, WordsGoMostSignificantFirst) {
    const auto now = SteadyClock::now();
    const auto image = MakeModbusImage(nullptr, Good(), now, WallClock::now());
    EXPECT_EQ(image.registers[reg::kCounts], 0xDEAD);
    EXPECT_EQ(image.registers[reg::kCounts + 1], 0xBEEF);
    EXPECT_EQ(image.registers[reg::kTotals], 0x1122);
    EXPECT_EQ(image.registers[reg::kTotals + 3], 0x7788);
    EXPECT_EQ(image.registers[reg::kSeq], 0x0102);
    EXPECT_EQ(image.registers[reg::kSeq + 3], 0x0708);
    // No rate yet, no channel map: NaN, not a number that could be taken
    // for one.
    EXPECT_TRUE(std::isnan(
        std::bit_cast<float>(std::uint32_t{image.registers[reg::kRates]} << 16 | image.registers[reg::kRates + 1])));
}

TEST(ModbusMap, ATextTooLongIsCutBeforeALetterNotInsideIt) {
    ReadingRecord r = Good();
    // Letters of two bytes each: 96 bytes hold 48 of them, or "A" and 47.
    r.id = QString(49, QChar(0x0416));
    r.version = QStringLiteral("A") + QString(48, QChar(0x0416));
    const auto image = MakeModbusImage(nullptr, r, SteadyClock::now(), WallClock::now());
    EXPECT_EQ(QString::fromStdString(TextOf(image, reg::kIdText)), QString(48, QChar(0x0416)));
    EXPECT_EQ(QString::fromStdString(TextOf(image, reg::kVersionText)),
              QStringLiteral("A") + QString(47, QChar(0x0416)));
}

namespace {

// Channel 1 of unit 7 counting 12345 at 0.01 m3 a count, as the scaled
// total register gives it.
double ScaledTotal() {
    std::string error;
    const auto map = ChannelMap::Parse("[7]\n1 = Water; 0.01; m3\n", error);
    EXPECT_TRUE(map) << error;
    ReadingRecord r = Good();
    r.channels = map->channels("", 7);
    (*r.totals)[0] = 12345;
    const auto image = MakeModbusImage(nullptr, r, SteadyClock::now(), WallClock::now());
    std::uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        bits = bits << 16 | image.registers[reg::kScaledTotals + i];
    }
    return std::bit_cast<double>(bits);
}

}  // namespace

TEST(ModbusMap, AScaledTotalIsTheNearestDoubleToTheExactDecimal) {
    EXPECT_EQ(ScaledTotal(), 123.45);
}

// lornit-read-full runs under the operators' ru_RU.UTF-8, whose decimal
// point is a comma.
TEST(ModbusMap, AScaledTotalKeepsItsFractionUnderADecimalCommaLocale) {
    const lornit::test::CommaNumbers comma;
    if (!comma.missing().isEmpty()) {
        GTEST_SKIP() << comma.missing().toStdString();
    }
    EXPECT_EQ(ScaledTotal(), 123.45);
}

TEST(ModbusMap, TheAgeCountsFromTheGoodReadingAndAFailedOneKeepsItsValues) {
    const auto now = SteadyClock::now();
    const auto wall = WallClock::now();
    ReadingRecord first = Good();
    first.at = wall - std::chrono::seconds(5);
    const auto good = MakeModbusImage(nullptr, first, now, wall);
    EXPECT_EQ(ModbusAge(good, now), 5u);
    EXPECT_EQ(ModbusAge(good, now + std::chrono::seconds(60)), 65u);

    ReadingRecord failed = first;
    failed.reading = lornit::Reading{};
    failed.reading.result = 2;
    failed.seq += 1;
    const auto after = MakeModbusImage(&good, failed, now + std::chrono::seconds(1), wall + std::chrono::seconds(1));
    EXPECT_EQ(after.registers[reg::kCounts + 1], 0xBEEF) << "the last good count stays";
    EXPECT_EQ(after.registers[reg::kResult], 2);
    EXPECT_EQ(after.registers[reg::kAnswering], 0);
    EXPECT_EQ(ModbusAge(after, now + std::chrono::seconds(10)), 15u);

    ReadingRecord never = Good();
    never.reading.result = 2;
    EXPECT_EQ(ModbusAge(MakeModbusImage(nullptr, never, now, wall), now), lornit::plant::kModbusNoAge);
}
