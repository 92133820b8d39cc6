// The channel map as an operator writes it: what is understood, what is
// refused (with the line it is on), which section a device takes, and the
// scaled values, exact to the weight's last decimal.
#include "plant/record/channel_map.h"
#include "plant/record/json_line.h"
#include "tests/support/comma_locale.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

using namespace lornit::plant;

namespace {

// The input starts with a UTF-8 byte order mark and mixes CRLF and LF. It has comments starting
// with ; and #, spaces around = and ;, a section written with inner spaces, a channel without
// unit, non-ASCII names and units, and a last line with no newline.
TEST(ChannelMap, ReadsSectionsChannelsAndComments) {
    std::string error;
    const auto map = ChannelMap::Parse("\xEF\xBB\xBF; the water meters\r\n"
                                       "[3]\r\n"
                                       "1 = Water in; 0.01; m³\r\n"
                                       "  16=Вода обратка ;0.001;м³\n"
                                       "\n"
                                       "# parts counted one by one, no unit\n"
                                       "[ hall-2 / 3 ]\n"
                                       "2 = Parts; 1\n"
                                       "[128]\n"
                                       "5 = Heat; 2.5; kWh",
                                       error);
    ASSERT_TRUE(map) << error;
    // "other" has no section of its own, so address 3 takes [3]. Channel 1 is index 0. An unmapped
    // channel reads as not mapped, with an empty name and weight 1.
    const DeviceChannels three = map->channels("other", 3);
    EXPECT_TRUE(three[0].mapped);
    EXPECT_EQ(three[0].name, "Water in");
    EXPECT_EQ(three[0].unit, "m³");
    EXPECT_DOUBLE_EQ(three[0].weight, 0.01);
    EXPECT_EQ(three[15].name, "Вода обратка");
    EXPECT_EQ(three[15].unit, "м³");
    EXPECT_FALSE(three[1].mapped);
    EXPECT_EQ(three[1].name, "");
    EXPECT_DOUBLE_EQ(three[1].weight, 1.0);
    // A line's own section takes the device whole: channel 1 is not mapped
    // on hall-2, although [3] maps it.
    const DeviceChannels hall = map->channels("hall-2", 3);
    EXPECT_FALSE(hall[0].mapped);
    EXPECT_EQ(hall[1].name, "Parts");
    EXPECT_EQ(hall[1].unit, "");
    // hall-2 has no section for 128, so the plain [128] applies, and channel 5 is index 4.
    EXPECT_EQ(map->channels("hall-2", 128)[4].unit, "kWh");
    // Neither [hall-2/4] nor [4] exists, so no channel is mapped.
    EXPECT_FALSE(AnyMapped(map->channels("hall-2", 4)));
    EXPECT_TRUE(AnyMapped(three));
}

// The operators' machines run ru_RU.UTF-8, whose decimal point is a comma:
// weights are still read, and numbers still written, with a point.
TEST(ChannelMap, WeightsAndWrittenNumbersKeepThePointUnderADecimalCommaLocale) {
    const lornit::test::CommaNumbers comma;
    // missing() returns a non-empty text when the comma locale cannot be used, and the test is
    // skipped with that text.
    if (!comma.missing().isEmpty()) {
        GTEST_SKIP() << comma.missing().toStdString();
    }
    std::string error;
    const auto map = ChannelMap::Parse("[1]\n1 = Water; 0.01; m³\n2 = Heat; 2.5; kWh\n", error);
    ASSERT_TRUE(map) << error;
    EXPECT_DOUBLE_EQ(map->channels("l", 1)[0].weight, 0.01);
    EXPECT_DOUBLE_EQ(map->channels("l", 1)[1].weight, 2.5);

    // Decimal(value, 3) rounds to at most 3 decimals and drops trailing zeros. So 1234.5678 gives
    // 1234.568, ±0.0004 gives an unsigned 0, and 7 gives "7".
    const std::pair<double, const char*> written[] = {
        {3.83, "3.83"}, {1234.5678, "1234.568"}, {0.0004, "0"}, {-0.0004, "0"}, {-2.5, "-2.5"}, {7, "7"},
    };
    for (const auto& [value, text] : written) {
        EXPECT_EQ(JsonLine::Decimal(value, 3), text) << value;
    }
}

// Covers channels 0 and 17, a plus sign, and addresses outside 0 to 128. It also covers "[01]"
// counting as the same device as "[1]", comma decimals, exponents, inf and nan, a bare leading or
// trailing point, ten decimals, nineteen digits and an overlong unit.
TEST(ChannelMap, RefusesWhatItDoesNotUnderstandNamingTheLine) {
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"1 = a; 1; m", "line 1: channel 1 before the first [address] section"},
        {"[1]\nname = a; 1; m", "line 2: unknown key 'name'"},
        {"[1]\n1.name = a", "line 2: unknown key '1.name'"},
        {"[1]\n0 = a; 1; m", "line 2: unknown key '0'"},
        {"[1]\n17 = a; 1; m", "line 2: unknown key '17'"},
        {"[1]\n+1 = a; 1; m", "line 2: unknown key '+1'"},
        {"[129]", "line 1: the address must be a whole number from 0 to 128"},
        {"[-1]", "line 1: the address must be a whole number from 0 to 128"},
        {"[]", "line 1: the address must be a whole number from 0 to 128"},
        {"[hall 2/1]", "line 1: a line's name is one topic level"},
        {"[/1]", "line 1: a line's name is one topic level"},
        {"[1", "line 1: a section is [address] or [line/address]"},
        {"[1]\n\n[01]", "line 3: the device '[01]' is named twice"},
        {"[1]\n1 = a; 1\n1 = b; 1", "line 3: channel 1 is named twice in its section"},
        {"[1]\njust words", "line 2: neither a [section]"},
        {"[1]\n1 = a", "line 2: a channel is 'name; weight; unit; most counts per second'"},
        {"[1]\n1 = a; 1; m; 5; 6", "line 2: a channel is 'name; weight; unit; most counts per second'"},
        {"[1]\n1 = a; 1; m; x", "line 2: the most counts per second must be a decimal number above 0"},
        {"[1]\n1 = a; 1; m; 0", "line 2: the most counts per second must be a decimal number above 0"},
        {"[1]\n1 = a; 1; m; 1000001", "line 2: the most counts per second must be a decimal number above 0"},
        {"[1]\n1 = a; 1; m; 1e3", "line 2: the most counts per second must be a decimal number above 0"},
        {"[1]\n1 = ; 1; m", "line 2: a name is 1 to 100 characters"},
        {"[1]\n1 = a\tb\x01; 1; m", "line 2: a name is 1 to 100 characters"},
        {"[1]\n1 = a; 0; m", "line 2: the weight must be a decimal number above 0"},
        {"[1]\n1 = a; 0.000; m", "line 2: the weight must be a decimal number above 0"},
        {"[1]\n1 = a; -1; m", "line 2: the weight must be a decimal number above 0"},
        {"[1]\n1 = a; 0,01; m", "line 2: the weight must be a decimal number above 0"},
        {"[1]\n1 = a; 1e-2; m", "line 2: the weight must be a decimal number above 0"},
        {"[1]\n1 = a; inf; m", "line 2: the weight must be a decimal number above 0"},
        {"[1]\n1 = a; nan; m", "line 2: the weight must be a decimal number above 0"},
        {"[1]\n1 = a; .5; m", "line 2: the weight must be a decimal number above 0"},
        {"[1]\n1 = a; 5.; m", "line 2: the weight must be a decimal number above 0"},
        {"[1]\n1 = a; 0.0000000001; m", "line 2: the weight must be a decimal number above 0"},
        {"[1]\n1 = a; 1000000000000000000; m", "line 2: the weight must be a decimal number above 0"},
        {"[1]\n1 = a; 1; cubic metres an hour", "line 2: a unit is at most 16 characters"},
        {"[1]\n1 = \xC3\x28; 1; m", "not UTF-8 text"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ChannelMap::Parse(c.text, error)) << c.text;
        // rfind at position 0 is a prefix test: the error must begin with the expected text, which
        // starts with the 1-based line number.
        EXPECT_EQ(error.rfind(c.says, 0), 0u) << c.text << "\n  said: " << error;
    }
    // The longest weights that are taken.
    std::string error;
    // Nine decimals and eighteen digits are taken, the refused cases above having ten and
    // nineteen.
    EXPECT_TRUE(ChannelMap::Parse("[1]\n1 = a; 0.000000001\n2 = b; 999999999999999999", error)) << error;
    // A channel's own most counts per second, with or without a unit.
    const auto rated = ChannelMap::Parse("[1]\n1 = a; 1; m; 250\n2 = b; 1; ; 0.5\n3 = c; 1", error);
    ASSERT_TRUE(rated) << error;
    const DeviceChannels channels = rated->channels("", 1);
    EXPECT_EQ(channels[0].maxRate, 250.0);
    EXPECT_EQ(channels[0].unit, "m");
    EXPECT_EQ(channels[1].maxRate, 0.5);
    EXPECT_FALSE(channels[2].maxRate);
}

// Products are computed from the weight's decimal digits, e.g. 12345 × 0.01 = 123.45 exactly. 2^64
// - 1 × 0.000000001 gives 18446744073.709551615, and with the eighteen-digit weight it gives a
// 38-digit integer.
TEST(ChannelMap, ScaledValuesAreExactToTheWeightsLastDecimal) {
    std::string error;
    const auto map = ChannelMap::Parse("[1]\n1 = a; 0.01\n2 = b; 0.001\n3 = c; 2.5\n4 = d; 10\n5 = e; 0.000000001\n"
                                       "6 = f; 999999999999999999\n7 = g; 0.10",
                                       error);
    ASSERT_TRUE(map) << error;
    const DeviceChannels ch = map->channels("x", 1);
    const struct {
        int channel;
        std::uint64_t count;
        const char* value;
    } cases[] = {
        {1, 12345, "123.45"},
        {1, 12300, "123"},  // trailing zeros dropped, as the rates drop them
        {1, 5, "0.05"},
        {1, 0, "0"},
        {2, 1, "0.001"},
        {3, 3, "7.5"},
        {4, 7, "70"},
        {5, 18'446'744'073'709'551'615u, "18446744073.709551615"},
        {6, 18'446'744'073'709'551'615u, "18446744073709551596553255926290448385"},
        {7, 3, "0.3"},
        // A double makes 123.45000000000002 of this and 9007199254740993 * 0.01 inexact.
        {1, 9'007'199'254'740'993u, "90071992547409.93"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScaledValue(c.count, ch[c.channel - 1]), c.value) << "channel " << c.channel << ", " << c.count;
    }
    // Channel 7's weight was written 0.10, yet one count gives "0.1".
    EXPECT_EQ(ScaledValue(1, ch[6]), "0.1") << "the weight as JSON writes it";
}

// Read takes a path. A missing path fails with "no such file" and a directory with "not a regular
// file".
TEST(ChannelMap, IsReadAsEveryFileGivenByName) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("map.ini").toStdString();
    // The temporary stream is destroyed at the end of the statement, flushing the file before Read
    // opens it.
    std::ofstream(path) << "[1]\n1 = a; 0.5; l\n";
    std::string error;
    const auto map = ChannelMap::Read(path, error);
    ASSERT_TRUE(map) << error;
    EXPECT_EQ(map->channels("", 1)[0].unit, "l");
    EXPECT_FALSE(ChannelMap::Read(dir.filePath("missing").toStdString(), error));
    EXPECT_EQ(error, "no such file");
    EXPECT_FALSE(ChannelMap::Read(dir.path().toStdString(), error));
    EXPECT_EQ(error, "not a regular file");
}

}  // namespace
