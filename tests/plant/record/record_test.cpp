// The reading record and everything written from it: JSON lines in the
// record's order, one CSV layout, the text table, the device's identity,
// and the journal of state changes. No device, no clock: times are given.
#include "plant/record/channel_map.h"
#include "plant/record/device_tracker.h"
#include "plant/record/journal.h"
#include "plant/record/json_line.h"
#include "plant/record/record_format.h"

#include "simulator/device_model.h"
#include "simulator/virtual_line.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <regex>

using namespace lornit::plant;
using lornit::Reading;
using namespace std::chrono_literals;

namespace {

// Builds a reading with every part read: channel 1's counter at the top of the 32-bit range,
// channel 16 at 7, a break on channel 1, a short on channel 16 and limit switches 2 and 4 on.
Reading Sample() {
    Reading r;
    r.counts[0] = 4294967295u;
    r.counts[15] = 7;
    r.breaks[0] = true;
    r.shorts[15] = true;
    r.limits = {false, true, false, true};
    r.countsRead = r.statusRead = r.limitsRead = true;
    return r;
}

// Fills every optional field of a record so each output has something to write; the tests below
// reset single fields to see how their absence is written.
ReadingRecord SampleRecord() {
    ReadingRecord r;
    r.line = {"line1", "/dev/ttyUSB0", 19200};
    r.address = 5;
    r.seq = 42;
    // The milliseconds (688) must appear in the written timestamp, so both the JSON and the CSV
    // keep sub-second precision.
    r.at = WallClock::time_point{} + 1'797'303'381'688ms;
    r.reading = Sample();
    r.id = QStringLiteral("ЛОРНИТ-16");
    r.version = QStringLiteral("v 2.07");
    // Every channel rises except two. Index 0 becomes "wrapped":[1] and index 4 becomes
    // "reset":[5], because the outputs number channels from 1.
    r.steps.fill(CounterStep::Rise);
    r.steps[0] = CounterStep::Wrap;
    r.steps[4] = CounterStep::Reset;
    // An unending fraction, so the test sees it rounded to "0.333" rather than written in full.
    r.rates[0] = 1.0 / 3.0;
    r.rates[1] = 12.5;
    r.rateIntervalS = 0.75;
    // The other totals keep the value emplace gives them; the CSV test expects total_2 to be "0".
    r.totals.emplace();
    (*r.totals)[0] = 18446744073709551615u;  // the top of the 64-bit range
    (*r.totals)[15] = 4294967303u;
    return r;
}

// The keys of a JSON object in the order they were written.
std::vector<std::string> KeysInOrder(const std::string& json) {
    // Scans the raw text instead of parsing it, because QJsonObject does not keep the order in
    // which keys were written.
    std::vector<std::string> keys;
    // The record's own keys sit at depth 1. Keys of objects nested in arrays, such as the channel
    // entries, sit deeper and are skipped.
    int depth = 0;
    bool inString = false;
    std::string current;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            if (c == '\\') {
                // Takes the escaped character as it is and steps past it, so an escaped quote does
                // not end the string.
                current += json[++i];
            } else if (c == '"') {
                inString = false;
                // A string counts as a key only when ':' follows it directly, which matches the
                // compact output these writers produce.
                if (depth == 1 && i + 1 < json.size() && json[i + 1] == ':') {
                    keys.push_back(current);
                }
            } else {
                current += c;
            }
        } else if (c == '"') {
            inString = true;
            current.clear();
        } else if (c == '{' || c == '[') {
            // Arrays raise the depth too, so an object inside an array never adds its keys.
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return keys;
}

// Each check uses EXPECT rather than ASSERT, so a bad line is reported and the test carries on
// with the empty object that a failed parse yields.
QJsonObject Parse(const std::string& line) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one line per object";
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
    return doc.object();
}

// The 22 keys of a reading record, in the order RecordJson must write them. A failed reading
// writes the same keys.
const std::vector<std::string> kRecordKeys = {
    "type",   "timestamp", "line",  "port",  "speed",           "address", "seq",   "result",
    "error",  "id",        "version", "counts", "totals", "rates",        "rate_interval_s", "wrapped", "reset",
    "suspect", "glitches", "break",  "short_circuit", "limit_switches"};

TEST(RecordJson, KeysComeInTheRecordsOrderWithEveryValue) {
    ReadingRecord sample = SampleRecord();
    // Indexes 8 and 11 must be listed as channels 9 and 12.
    sample.steps[8] = sample.steps[11] = CounterStep::Suspect;
    // Unlike the channel lists, glitches is a full 16-entry array by position, so index 11 holds
    // the 3.
    sample.glitches[11] = 3;
    const std::string line = RecordJson(sample);
    EXPECT_EQ(KeysInOrder(line), kRecordKeys);
    const QJsonObject o = Parse(line);
    EXPECT_EQ(o["type"].toString(), "reading");
    EXPECT_EQ(o["timestamp"].toString(), "2026-12-15T02:56:21.688Z");
    EXPECT_EQ(o["line"].toString(), "line1");
    EXPECT_EQ(o["port"].toString(), "/dev/ttyUSB0");
    EXPECT_EQ(o["speed"].toInt(), 19200);
    EXPECT_EQ(o["address"].toInt(), 5);
    EXPECT_EQ(o["seq"].toInteger(), 42);
    // A default of -1 makes a missing or non-numeric result fail instead of passing as 0.
    EXPECT_EQ(o["result"].toInt(-1), 0);
    EXPECT_TRUE(o["error"].isNull());
    EXPECT_EQ(o["id"].toString(), QStringLiteral("ЛОРНИТ-16"));
    EXPECT_EQ(o["version"].toString(), "v 2.07");
    // 4294967295 is exact in a double, so the parsed value can be compared. The totals below
    // cannot be compared that way.
    EXPECT_EQ(o["counts"].toArray()[0].toInteger(), 4294967295LL);
    EXPECT_EQ(o["counts"].toArray().size(), 16);
    // Beyond a double's 53 bits: the text itself must be exact.
    EXPECT_NE(line.find("\"totals\":[18446744073709551615,0,"), std::string::npos) << line;
    // 4294967303 is 2^32 + 7; the array must close right here with the "rates" key next.
    EXPECT_NE(line.find(",4294967303],\"rates\""), std::string::npos) << line;
    EXPECT_EQ(o["wrapped"].toArray(), QJsonArray({1}));
    EXPECT_EQ(o["reset"].toArray(), QJsonArray({5}));
    EXPECT_EQ(o["suspect"].toArray(), QJsonArray({9, 12}));
    EXPECT_EQ(o["glitches"].toArray(), (QJsonArray{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0}));
    EXPECT_TRUE(o["break"].toArray()[0].toBool());
    EXPECT_TRUE(o["short_circuit"].toArray()[15].toBool());
    EXPECT_EQ(o["limit_switches"].toArray(), (QJsonArray{false, true, false, true}));
}

TEST(RecordJson, WhatTheCycleDidNotReadIsNullNeverAnEmptyString) {
    ReadingRecord r = SampleRecord();
    // Drops every optional part and marks status and limits unread with result 2, as a reading cut
    // short would leave them.
    r.id.reset();
    r.version.reset();
    r.rates = {};
    r.rateIntervalS.reset();
    r.steps.fill(CounterStep::Rise);
    r.reading.result = 2;
    r.reading.statusRead = r.reading.limitsRead = false;
    r.totals.reset();
    const std::string line = RecordJson(r);
    EXPECT_EQ(KeysInOrder(line), kRecordKeys) << "a failed reading has the same fields";
    const QJsonObject o = Parse(line);
    EXPECT_EQ(o["result"].toInt(), 2);
    // The error text comes from the result code alone; no error text is set in the record.
    EXPECT_EQ(o["error"].toString(), "no reply byte in time");
    for (const char* key : {"id", "version", "totals", "rate_interval_s", "break", "short_circuit", "limit_switches"}) {
        EXPECT_TRUE(o[key].isNull()) << key;
    }
    // countsRead is still true from Sample(), so the counts stay even though the cycle failed.
    EXPECT_TRUE(o["counts"].isArray()) << "the counts were read before the cycle stopped";
    // r.rates = {} leaves each channel without a rate, and each is written as null inside the
    // array rather than dropping the array.
    EXPECT_TRUE(o["rates"].toArray()[0].isNull());
}

TEST(RecordJson, RatesHaveOnePrecisionInJsonAndCsv) {
    const struct {
        double rate;
        const char* shown;
    } cases[] = {{1.0 / 3.0, "0.333"}, {12.5, "12.5"}, {4113.97249, "4113.972"}, {0.0, "0"}, {2.0005, "2.001"},
                 {0.0004, "0"}};
    for (const auto& c : cases) {
        ReadingRecord r = SampleRecord();
        // With every other rate null, the search string fixes the value at index 2, between nulls.
        r.rates.fill(std::nullopt);
        r.rates[2] = c.rate;
        const std::string json = RecordJson(r);
        EXPECT_NE(json.find(std::string("\"rates\":[null,null,") + c.shown + ",null"), std::string::npos)
            << c.rate << ": " << json;
        const QStringList header = QString::fromStdString(CsvHeader()).trimmed().split(',');
        const QStringList row = QString::fromStdString(CsvRow(r)).trimmed().split(',');
        // rate_3 is channel 3, which is index 2 in the record, the same slot the JSON check uses.
        EXPECT_EQ(row[header.indexOf("rate_3")].toStdString(), c.shown);
    }
}

TEST(RecordJson, TextsOfEveryKindSurviveTheRoundTrip) {
    // Quotes, a backslash, control characters, non-ASCII symbols and an empty text must all come
    // back unchanged from JSON, which escapes them itself.
    const QString texts[] = {QStringLiteral("ЛОРНИТ \"16\" \\ x"), QStringLiteral("a\x1b[2J\n\t\x7f"),
                             QStringLiteral("€ № ‰"), QString()};
    for (const QString& t : texts) {
        ReadingRecord r = SampleRecord();
        r.id = t;
        EXPECT_EQ(Parse(RecordJson(r))["id"].toString(), t);
    }
}

TEST(RecordJson, LampEventsNameTheirLine) {
    const LineInfo line{"line1", "/dev/ttyUSB0", 9600};
    // A short-circuit lamp on number 12 switched on, at the sample record's time.
    const LampEvent e{7, SampleRecord().at, LampKind::ShortCircuit, 12, true};
    const std::string json = EventJson(e, line);
    // Events carry the port but no speed, unlike readings.
    EXPECT_EQ(KeysInOrder(json),
              (std::vector<std::string>{"type", "timestamp", "line", "port", "address", "kind", "number", "on"}));
    const QJsonObject o = Parse(json);
    EXPECT_EQ(o["type"].toString(), "event");
    EXPECT_EQ(o["line"].toString(), "line1");
    EXPECT_EQ(o["kind"].toString(), "short_circuit");
    EXPECT_EQ(o["number"].toInt(), 12);
    EXPECT_TRUE(o["on"].toBool());
}

TEST(RecordCsv, OneLayoutWhoseColumnsFollowTheRecord) {
    const QStringList header = QString::fromStdString(CsvHeader()).trimmed().split(',');
    // 10 leading fields, 16 counts, 16 totals, 16 rates, 3 single columns, 16 breaks, 16 shorts, 4
    // limits, 1 suspect column and 16 glitches make 114 columns.
    ASSERT_EQ(header.size(), 10 + 16 + 16 + 16 + 3 + 16 + 16 + 4 + 1 + 16);
    // Added after the older columns, none of which moved.
    EXPECT_EQ(header.indexOf("limit_4"), 10 + 16 + 16 + 16 + 3 + 16 + 16 + 3);
    EXPECT_EQ(header.indexOf("suspect"), header.indexOf("limit_4") + 1);
    EXPECT_EQ(header.last(), "glitches_16");
    EXPECT_EQ(header.indexOf("total_1"), header.indexOf("count_16") + 1);
    EXPECT_EQ(header.indexOf("rate_1"), header.indexOf("total_16") + 1);
    EXPECT_EQ(header.mid(0, 10), (QStringList{"timestamp", "line", "port", "speed", "address", "seq", "result",
                                              "error", "id", "version"}));
    const auto at = [&](const QStringList& row, const char* column) { return row[header.indexOf(column)]; };

    ReadingRecord sample = SampleRecord();
    sample.steps[8] = sample.steps[11] = CounterStep::Suspect;
    sample.glitches[15] = 2;
    // A plain comma split works here only because none of the sample's texts contains a comma.
    const QStringList full = QString::fromStdString(CsvRow(sample)).trimmed().split(',');
    ASSERT_EQ(full.size(), header.size());
    EXPECT_EQ(at(full, "timestamp"), "2026-12-15T02:56:21.688Z");
    EXPECT_EQ(at(full, "id"), QStringLiteral("ЛОРНИТ-16"));
    EXPECT_EQ(at(full, "count_1"), "4294967295");
    EXPECT_EQ(at(full, "total_1"), "18446744073709551615");
    EXPECT_EQ(at(full, "total_2"), "0");
    EXPECT_EQ(at(full, "rate_2"), "12.5");
    // rates[3] was never set, so its cell is empty rather than 0.
    EXPECT_EQ(at(full, "rate_4"), "");
    EXPECT_EQ(at(full, "rate_interval_s"), "0.75");
    EXPECT_EQ(at(full, "wrapped"), "1");
    EXPECT_EQ(at(full, "reset"), "5");
    EXPECT_EQ(at(full, "break_1"), "1");
    EXPECT_EQ(at(full, "short_16"), "1");
    EXPECT_EQ(at(full, "limit_4"), "1");
    // Semicolons keep the list inside one cell without quoting.
    EXPECT_EQ(at(full, "suspect"), "9;12");
    EXPECT_EQ(at(full, "glitches_1"), "0");
    EXPECT_EQ(at(full, "glitches_16"), "2");

    ReadingRecord failed = SampleRecord();
    failed.reading.result = 2;
    failed.reading.statusRead = failed.reading.limitsRead = false;
    failed.id.reset();
    failed.totals.reset();
    // Empty cells must be kept, or the row would fall short of the header and the column lookups
    // would shift.
    const QStringList cut = QString::fromStdString(CsvRow(failed)).trimmed().split(',', Qt::KeepEmptyParts);
    ASSERT_EQ(cut.size(), header.size());
    EXPECT_EQ(at(cut, "error"), "no reply byte in time");
    EXPECT_EQ(at(cut, "id"), "");
    // The counts were read before the failure, so the counts stay while totals, status and limits
    // are blank.
    EXPECT_EQ(at(cut, "count_16"), "7");
    for (const char* column : {"total_1", "total_16", "break_1", "short_16", "limit_1", "limit_4"}) {
        EXPECT_TRUE(at(cut, column).isEmpty()) << column;
    }
}

TEST(RecordCsv, OutsideTextsAreQuotedAndCannotDriveTheTerminal) {
    ReadingRecord r = SampleRecord();
    // A comma, doubled quotes, an escape sequence and a newline in one device text.
    r.id = QStringLiteral("A, \"B\"\x1b[2J\n");
    const std::string row = CsvRow(r);
    // The cell is quoted because of the comma, its quotes are doubled, and ESC and newline become
    // \xNN text, so the row keeps its single trailing newline and no raw ESC.
    EXPECT_NE(row.find(",\"A, \"\"B\"\"\\x1b[2J\\x0a\","), std::string::npos) << row;
    EXPECT_EQ(std::count(row.begin(), row.end(), '\n'), 1);
    EXPECT_EQ(row.find('\x1b'), std::string::npos);
}

// A spreadsheet runs a cell that starts with = + - @ as a formula: such a
// text is written with an apostrophe in front, and numbers stay numbers.
TEST(RecordCsv, TextsThatASpreadsheetWouldRunAreWrittenAsText) {
    // A text to write, or none, and the exact cell CsvText must produce.
    struct Case {
        std::optional<QString> text;
        std::string written;
    };
    const Case cases[] = {
        {QStringLiteral("=HYPERLINK(\"http://evil/\",\"x\")"), "\"'=HYPERLINK(\"\"http://evil/\"\",\"\"x\"\")\""},
        {QStringLiteral("=cmd|' /C calc'!A0"), "'=cmd|' /C calc'!A0"},
        {QStringLiteral("+1"), "'+1"},
        {QStringLiteral("-2"), "'-2"},
        {QStringLiteral("@SUM(A1)"), "'@SUM(A1)"},
        {QStringLiteral("\t=1"), "\\x09=1"},  // escaped first: no longer a tab
        {QStringLiteral("\r=1"), "\\x0d=1"},
        {QStringLiteral("a=b"), "a=b"},
        {QStringLiteral("m³"), "m³"},
        {QString(), ""},
        {std::nullopt, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CsvText(c.text), c.written) << (c.text ? c.text->toStdString() : "none");
    }
    // The same rule must hold for the record's own fields: line name, version, and a channel's
    // name and unit.
    ReadingRecord r = SampleRecord();
    r.line.name = "-hall";
    r.version = QStringLiteral("@2.07");
    r.channels[0] = {"=A1", "+m3", 0.5, true, 5, 1};
    // true asks for the layout with the channel-map columns, which is needed here for name_1 and
    // unit_1.
    const QStringList header = QString::fromStdString(CsvHeader(true)).trimmed().split(',');
    const QStringList row = QString::fromStdString(CsvRow(r, true)).trimmed().split(',');
    ASSERT_EQ(row.size(), header.size());
    const auto at = [&](const char* column) { return row[header.indexOf(QLatin1String(column))]; };
    EXPECT_EQ(at("line"), "'-hall");
    EXPECT_EQ(at("version"), "'@2.07");
    EXPECT_EQ(at("name_1"), "'=A1");
    EXPECT_EQ(at("unit_1"), "'+m3");
    // Timestamps and counts start with digits, so they are written exactly as their plain
    // formatting gives them.
    EXPECT_EQ(at("timestamp"), QString::fromStdString(lornit::IsoTimestamp(r.at)));
    EXPECT_EQ(at("count_1"), QString::number(r.reading.counts[0]));
}

TEST(TextReport, LinesUpEveryColumnAndEscapesDeviceTexts) {
    ReadingRecord r = SampleRecord();
    const QString text = TextReport(r);
    // Fixed-width columns: channel, count and total are right-aligned, and Break and Short show
    // YES or '-'.
    EXPECT_TRUE(text.startsWith(QStringLiteral("Port:      /dev/ttyUSB0, 19200 baud, address 5\n"
                                               "Device:    ЛОРНИТ-16\nSoftware:  v 2.07\n\n"
                                               "Channel       Count                 Total  Break  Short\n"
                                               "      1  4294967295  18446744073709551615    YES      -\n")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\n     16           7            4294967303      -    YES\n")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("\nLimit switches:  #1 off  #2 ON  #3 off  #4 ON\n")));
    // Suspect steps add a closing line listing the held channels by number from 1 (indexes 2 and 9
    // give 3 and 10).
    ReadingRecord held = r;
    held.steps[2] = held.steps[9] = CounterStep::Suspect;
    EXPECT_TRUE(TextReport(held).endsWith(
        QStringLiteral("#4 ON\nHeld, not in the totals until a reading confirms them: channels 3,10\n")));

    // A series' first reading has nothing but zeros to total.
    r.series = SeriesStart::First;
    // With SeriesStart::First and totals all zero, the Total column is left out of the table.
    r.totals->fill(0);
    const QString first = TextReport(r);
    EXPECT_TRUE(first.contains(QStringLiteral("Channel       Count  Break  Short\n"
                                              "      1  4294967295    YES      -\n")))
        << first.toStdString();
    EXPECT_TRUE(first.contains(QStringLiteral("\n     16           7      -    YES\n")));
    // Back to a continued series, so the rest of the test shows totals again.
    r.series = SeriesStart::Continued;

    // A device text holding terminal control sequences, a bell, a newline and text shaped like a
    // table row.
    r.id = QStringLiteral("OK\x1b[2J\x1b]0;PWNED\a\n      1  4242424242  YES  YES");
    r.version.reset();
    const QString hostile = TextReport(r);
    // Only the report's own newlines may appear; every other character must be printable.
    for (const QChar ch : hostile) {
        EXPECT_TRUE(ch == u'\n' || ch.unicode() >= 0x20) << "control character " << int(ch.unicode());
    }
    // Each control character is written as \xNN, so the whole text stays on the Device line.
    EXPECT_TRUE(hostile.contains(QStringLiteral("Device:    OK\\x1b[2J\\x1b]0;PWNED\\x07\\x0a      1  4242424242")));
    // A version that was not read is shown as "(not read)".
    EXPECT_TRUE(hostile.contains(QStringLiteral("Software:  (not read)\n")));
    // The row-shaped text appears once, inside the Device line, and never as a table row.
    EXPECT_EQ(hostile.count(QStringLiteral("4242424242")), 1) << "no forged row of its own";
}

// A device the channel map names: every output gives its channels' values
// in their units beside the raw totals; without a map nothing changes.
TEST(ChannelMapOutputs, EveryOutputCarriesTheScaledTotalsBesideTheRawOnes) {
    std::string error;
    // Section [5] maps address 5. Each line reads channel = name; weight; unit, and a quoted name
    // may hold a comma and quotes.
    const auto map = ChannelMap::Parse("[5]\n1 = Вода, \"вход\"; 0.01; m³\n16 = Heat; 2.5; kWh\n", error);
    ASSERT_TRUE(map) << error;
    DeviceTracker tracker({"line1", "/dev/ttyUSB0", 19200});
    tracker.setChannelMap(*map);
    std::vector<LampEvent> events;
    // The tracker attaches the map's entries to the record of address 5; the steady time is left
    // at its default.
    ReadingRecord r = tracker.add(5, Sample(), {}, SampleRecord().at, events);
    ASSERT_TRUE(r.channels[0].mapped);
    // Totals are set by hand: 12345 × 0.01 gives 123.45 on channel 1, and 3 × 2.5 gives 7.5 on
    // channel 16.
    r.series = SeriesStart::Continued;
    (*r.totals)[0] = 12345;
    (*r.totals)[15] = 3;

    // JSON: "channels" right after "totals", the other keys in their order.
    std::vector<std::string> keys = kRecordKeys;
    // Builds the expected key order: the base order with "channels" inserted right after "totals".
    keys.insert(std::find(keys.begin(), keys.end(), "totals") + 1, "channels");
    const std::string json = RecordJson(r);
    EXPECT_EQ(KeysInOrder(json), keys);
    const QJsonArray channels = Parse(json)["channels"].toArray();
    ASSERT_EQ(channels.size(), 16);
    EXPECT_EQ(channels[0].toObject()["name"].toString(), QStringLiteral("Вода, \"вход\""));
    EXPECT_EQ(channels[0].toObject()["unit"].toString(), QStringLiteral("m³"));
    // Channels the map does not name are null inside the 16-entry array.
    EXPECT_TRUE(channels[1].isNull());
    EXPECT_NE(json.find(R"({"name":"Heat","unit":"kWh","weight":2.5,"total":7.5}])"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("weight":0.01,"total":123.45})"), std::string::npos) << json;
    // A failed reading before any good one: no totals to scale.
    ReadingRecord failed = r;
    // Without raw totals the scaled total is null, while name, unit and weight are still written.
    failed.totals.reset();
    EXPECT_TRUE(Parse(RecordJson(failed))["channels"].toArray()[0].toObject()["total"].isNull());

    // CSV: the default layout, then names, units and scaled totals.
    const QStringList plain = QString::fromStdString(CsvHeader()).trimmed().split(',');
    const QStringList header = QString::fromStdString(CsvHeader(true)).trimmed().split(',');
    // 48 added columns: 16 names, 16 units and 16 scaled totals, after the unchanged base layout.
    ASSERT_EQ(header.size(), plain.size() + 48);
    EXPECT_EQ(header.mid(0, plain.size()), plain);
    EXPECT_EQ(header.mid(plain.size(), 2), (QStringList{"name_1", "name_2"}));
    EXPECT_EQ(header.last(), "scaled_total_16");
    const std::string row = CsvRow(r, true);
    // ",0," is glitches_16. The quoted name_1 is followed by 14 empty names, then Heat; the units
    // and the scaled totals follow the same pattern.
    EXPECT_NE(row.find(",0,\"Вода, \"\"вход\"\"\",,,,,,,,,,,,,,,Heat,m³,,,,,,,,,,,,,,,kWh,123.45,,,,,,,,,,,,,,,7.5\n"),
              std::string::npos)
        << row;
    // The map columns are off by default, even when the record carries mapped channels.
    EXPECT_EQ(CsvRow(r), CsvRow(r, false));
    const std::string unmapped = CsvRow(r);
    // 114 columns mean 113 separators, and no cell of this row contains a comma.
    EXPECT_EQ(std::count(unmapped.begin(), unmapped.end(), ','), plain.size() - 1) << "no map, no columns";

    // The table: value, unit and name beside the totals.
    const QString text = TextReport(r);
    // Mapped rows add Value, Unit and Name after Short; unmapped rows end at Short.
    EXPECT_TRUE(text.contains(QStringLiteral("Channel       Count                 Total  Break  Short                 Value  "
                                             "Unit  Name\n"
                                             "      1  4294967295                 12345    YES      -                "
                                             "123.45  m³    Вода, \"вход\"\n"
                                             "      2           0                     0      -      -\n")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("    YES                   7.5  kWh   Heat\n")));

    // Another device, or no map: the record is what it was.
    ReadingRecord other = tracker.add(6, Sample(), {}, SampleRecord().at, events);
    EXPECT_EQ(KeysInOrder(RecordJson(other)), kRecordKeys);
    EXPECT_FALSE(TextReport(other).contains(QStringLiteral("Name")));
}

// Sample() plus an identity. Both read flags are set, so the tracker takes the texts as read this
// cycle.
Reading Identified(const char* id, const char* version) {
    Reading r = Sample();
    r.id = QString::fromUtf8(id);
    r.version = QString::fromUtf8(version);
    r.idRead = r.versionRead = true;
    return r;
}

TEST(DeviceIdentity, ReadAtTheFirstGoodReadingAndAgainAfterAFailure) {
    DeviceTracker tracker({"l", "/dev/x", 9600});
    std::vector<LampEvent> events;
    // One steady instant serves every call; only the order of readings matters here.
    const auto now = SteadyClock::time_point{} + 1h;
    const auto add = [&](const Reading& r) { return tracker.add(3, r, now, WallClock::now(), events); };

    EXPECT_TRUE(tracker.needsIdentity(3));
    Reading failed;
    failed.result = 2;
    // A failure before any good reading leaves no identity to carry.
    EXPECT_FALSE(add(failed).id.has_value()) << "never read: no identity";
    EXPECT_TRUE(tracker.needsIdentity(3));

    ReadingRecord first = add(Identified("A-1", "v1"));
    EXPECT_EQ(first.id, QStringLiteral("A-1"));
    EXPECT_EQ(first.version, QStringLiteral("v1"));
    EXPECT_FALSE(tracker.needsIdentity(3));

    // Continuous cycles read no texts; the record still carries them.
    const ReadingRecord later = add(Sample());
    EXPECT_EQ(later.id, QStringLiteral("A-1"));
    EXPECT_EQ(add(failed).id, QStringLiteral("A-1")) << "a failing device keeps its name";
    // After a failure the identity is asked for again, since the device that answers next may be
    // another one.
    EXPECT_TRUE(tracker.needsIdentity(3)) << "another device may answer when it comes back";

    EXPECT_EQ(add(Identified("B-2", "v2")).id, QStringLiteral("B-2"));
    add(failed);
    // Sample() does not set the identity fields, so this reading answers without the texts that
    // were asked for.
    Reading unnamed = Sample();  // identification asked for, not answered
    const ReadingRecord back = add(unnamed);
    EXPECT_FALSE(back.id.has_value()) << "an identity that could not be read again is not kept";
    // The unread identity is dropped, and it is not asked for again on the next cycle.
    EXPECT_FALSE(tracker.needsIdentity(3));
}

// The journal in virtual time: lines said, in order.
struct JournalRig {
    // lines and now are declared before journal, so they are initialised first; the journal's sink
    // captures this and its start time is now.
    std::vector<std::string> lines;
    SteadyClock::time_point now = SteadyClock::time_point{} + 24h;
    // Watches addresses 1 and 2, sends each line to the vector, and reports statistics every hour.
    RunJournal journal{{"line1", "/dev/ttyUSB0", 9600},
                       {1, 2},
                       [this](const std::string& l) { lines.push_back(l); },
                       std::optional<SteadyClock::duration>(1h), now};
    DeviceTracker tracker{{"line1", "/dev/ttyUSB0", 9600}};
    std::vector<LampEvent> events;

    // One polling round: the port's open result first, then one reading per address, then the end
    // of the round, and finally the clock advances by step.
    void round(std::int32_t open, const std::map<int, std::int32_t>& results, SteadyClock::duration step = 1s) {
        // A non-zero open code carries its error text; code 0 carries an empty one.
        journal.portOpened(open, open == 0 ? "" : "no such device");
        for (const auto& [address, code] : results) {
            // A good result gets a fully identified reading; a failure gets a bare one.
            Reading r = code == 0 ? Identified("Dev", "v") : Reading{};
            // While the port is down, every address fails with the port's code instead of its own.
            r.result = open == 0 ? code : open;
            journal.reading(tracker.add(static_cast<std::uint8_t>(address), r, now, WallClock::now(), events), now);
        }
        journal.roundEnded(now);
        now += step;
    }
};

TEST(RunJournal, SaysEveryChangeOnceWhenItHappens) {
    // A line is said only when an address changes between answering and failing. Rounds 2 and 4
    // repeat the round before them and add nothing.
    JournalRig rig;
    rig.round(0, {{1, 0}, {2, 2}});
    rig.round(0, {{1, 0}, {2, 2}});
    rig.round(0, {{1, 4}, {2, 0}});
    rig.round(0, {{1, 4}, {2, 0}});
    rig.round(0, {{1, 0}, {2, 0}});
    EXPECT_EQ(rig.lines, (std::vector<std::string>{
                             "line line1: address 1 answering (Dev, v)",
                             "line line1: address 2 failing: no reply byte in time (code 2)",
                             "line line1: address 1 failing: reply checksum mismatch (code 4) (Dev, v)",
                             "line line1: address 2 answering again after 2 failed readings (Dev, v)",
                             "line line1: address 1 answering again after 2 failed readings (Dev, v)",
                         }));
}

TEST(RunJournal, ADeviceReplacedByAnotherIsSaidWithBothNames) {
    JournalRig rig;
    // Every read shares rig.now, and no round is ended, so only the per-reading lines appear.
    const auto read = [&](const char* id, std::int32_t code) {
        Reading r = Identified(id, "v");
        r.result = code;
        rig.journal.reading(rig.tracker.add(1, r, rig.now, WallClock::now(), rig.events), rig.now);
    };
    read("A-1", 0);
    read("A-1", 2);
    read("B-2", 0);
    // Four lines: A-1 answering, A-1 failing, the change of device, and answering again.
    ASSERT_EQ(rig.lines.size(), 4u);
    EXPECT_EQ(rig.lines[2], "line line1: address 1 is another device now (B-2, v), before A-1: its totals start again from 0");
    EXPECT_EQ(rig.lines[3], "line line1: address 1 answering again after 1 failed reading (B-2, v)");
}

TEST(RunJournal, ALostPortIsOneLineNotOnePerDevice) {
    JournalRig rig;
    rig.round(0, {{1, 0}, {2, 0}});
    rig.lines.clear();
    rig.round(100, {{1, 0}, {2, 0}});
    rig.round(100, {{1, 0}, {2, 0}});
    rig.round(0, {{1, 0}, {2, 0}});
    // Lost and back are one line each, with no failing line per address. After that come the two
    // "answering again" lines.
    ASSERT_EQ(rig.lines.size(), 4u);
    EXPECT_EQ(rig.lines[0],
              "line line1: port /dev/ttyUSB0 lost: no such device (code 100); addresses 1, 2 fail until it is back");
    EXPECT_EQ(rig.lines[1], "line line1: port /dev/ttyUSB0 is back");
    EXPECT_EQ(rig.lines[2], "line line1: address 1 answering again after 2 failed readings (Dev, v)");
}

TEST(RunJournal, AFlappingDeviceIsSummarisedNotRepeated) {
    JournalRig rig;
    rig.round(0, {{1, 0}});
    rig.lines.clear();
    // i = 0 fails and i = 1 answers, so every round is a change; 200 rounds of 5 s each.
    for (int i = 0; i < 200; ++i) {  // a change every 5 s for 1000 s
        rig.round(0, {{1, i % 2 ? 0 : 2}}, 5s);
    }
    const auto summary = std::find_if(rig.lines.begin(), rig.lines.end(),
                                      [](const std::string& l) { return l.find("changed state") != std::string::npos; });
    ASSERT_NE(summary, rig.lines.end());
    // Exactly kChangesSaid changes are said one by one before the summary replaces them.
    EXPECT_EQ(summary - rig.lines.begin(), RunJournal::kChangesSaid) << "changes said before the period's summary";
    // Over 10 minutes, 5 s rounds give about 120 changes, so the count is expected to be between
    // 100 and 199.
    EXPECT_TRUE(std::regex_search(*summary, std::regex("address 1 changed state 1[0-9]{2} times in the last 10 min "
                                                       "\\([0-9]+ not said\\); now (answering|failing)")))
        << *summary;
    // Further changes go only into summaries, so 200 changes produce fewer than 12 lines.
    EXPECT_LT(rig.lines.size(), 12u) << "200 changes, a handful of lines";
}

TEST(RunJournal, StatisticsOncePerPeriod) {
    JournalRig rig;
    // Rounds run at 0, 10, ..., 60 minutes past the start. Only the seventh round, at 60 minutes,
    // completes the hourly period, and address 2 fails only in round 4.
    for (int i = 0; i < 7; ++i) {
        rig.round(0, {{1, 0}, {2, i == 3 ? 2 : 0}}, 10min);
    }
    std::vector<std::string> stats;
    for (const auto& l : rig.lines) {
        if (l.find("in the last") != std::string::npos) {
            stats.push_back(l);
        }
    }
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0], "line line1: in the last 60 min: 7 rounds; address 1: 7 read, 0 failed; address 2: 6 read, 1 failed");
}

}  // namespace

namespace {

// A reading whose counts reply came short, or one of whose replies came
// longer than asked (the answer to another request), read from the
// simulated device in virtual time: it fails with code 6 or 7, says nothing
// of the counts or of the block that was not whole, and the totals move
// neither on it nor on the next reading by more than the device counted.
TEST(ShortReply, IsAFailureAndTheTotalsDoNotMove) {
    using lornit::sim::Match;
    using lornit::sim::RequestKind;
    // The faulted request, the data count forced on its reply, and the expected result code, error
    // text, and whether the status block stays whole.
    const struct {
        Match match;
        int bytes;
        int result;
        const char* error;
        bool statusWhole;
    } cases[] = {
        {Match(RequestKind::ReadMemory, 0x0400), 0, 6, "reply shorter than asked", true},
        {Match(RequestKind::ReadMemory, 0x0400), 32, 6, "reply shorter than asked", true},
        {Match(RequestKind::ReadMemory, 0x0400), 62, 6, "reply shorter than asked", true},
        {Match(RequestKind::ReadMemory, 0x0400), 90, 7, "reply longer than asked", true},
        {Match(RequestKind::ReadRegisters), 64, 7, "reply longer than asked", false},
    };
    // The trace names the byte count, so a failing case can be told apart from the others.
    for (const auto& [match, bytes, result, error, statusWhole] : cases) {
        SCOPED_TRACE(bytes);
        lornit::sim::DeviceModel device;
        device.update([](lornit::sim::DeviceState& s) {
            s.address = 1;
            // Channel 16 starts 296 below 2^32, so adding 298 later wraps it to 2.
            s.counts.fill(1'000'000);
            s.counts[15] = 4'294'967'000u;
        });
        // Init, the port map and OpenPort run in this order before any request on the virtual
        // line.
        Tmod07 link(std::make_unique<lornit::sim::VirtualDeviceLine>(device));
        link.Init();
        link.SetPortMap({{1, "virtual"}});
        link.OpenPort(1, 9600);
        DeviceTracker tracker({"l", "virtual", 9600});
        std::vector<LampEvent> events;
        SteadyClock::time_point t{};
        const auto read = [&] {
            lornit::ReadingCollector c;
            // A continuous cycle at address 1. Its return code becomes the reading's result.
            c.reading.result = lornit::RunReadRequests(link, lornit::CycleKind::Continuous, [] { return std::uint8_t{1}; }, c);
            // Each reading is one second after the last.
            t += 1s;
            return tracker.add(1, c.reading, t, WallClock::time_point{}, events);
        };
        // A good reading first, so the tracker has counts to compare with.
        read();
        device.setFaultAt(match, 1, lornit::sim::faults::dataCount(bytes));
        const ReadingRecord cut = read();
        EXPECT_EQ(cut.reading.result, result);
        EXPECT_FALSE(cut.good());
        const QJsonObject o = Parse(RecordJson(cut));
        EXPECT_EQ(o["error"].toString(), error);
        EXPECT_TRUE(o["counts"].isNull());
        EXPECT_EQ(o["break"].isArray(), statusWhole);
        // The failed reading adds nothing to the total, and it gets no rate.
        EXPECT_EQ((*cut.totals)[0], 0u);
        EXPECT_FALSE(cut.rates[0]);
        device.update([](lornit::sim::DeviceState& s) {
            s.counts[0] += 2;
            s.counts[15] += 298;
        });
        const ReadingRecord next = read();
        ASSERT_TRUE(next.good());
        // The next good reading is compared with the last good one: channel 1 moved by 2, and
        // channel 16 moved by 298 across the 32-bit wrap.
        EXPECT_EQ((*next.totals)[0], 2u);
        EXPECT_EQ((*next.totals)[15], 298u);
    }
}

// Each glitch is one line of the journal, said when it is decided, once.
TEST(RunJournal, AGlitchIsSaidOnceWithWhatWasDroppedAndKept) {
    JournalRig rig;
    // Each reading changes only channel 5 and advances the clock one second.
    const auto read = [&](std::uint32_t count) {
        Reading r = Identified("Dev", "v");
        r.counts[4] = count;
        rig.now += 1s;
        rig.journal.reading(rig.tracker.add(1, r, rig.now, WallClock::now(), rig.events), rig.now);
    };
    read(1'000);
    // A jump to 4000000000 that the next reading, 1005, shows to be a misread. It is said once,
    // while the steps of 5 go unremarked.
    read(4'000'000'000u);
    read(1'005);
    read(1'010);
    EXPECT_EQ(rig.lines, (std::vector<std::string>{
                             "line line1: address 1 answering (Dev, v)",
                             "line line1: address 1, channel 5: count 4000000000 was a misread and is dropped; the "
                             "totals go on from 1000",
                         }));
}

}  // namespace
