// How a reading record is written: JSON lines (stdout and MQTT payloads),
// CSV and the text table. One layout each, whether one address was asked
// for or many; docs/record.md lists the fields.
#pragma once

#include "plant/record/channel_map.h"
#include "plant/record/device_tracker.h"
#include "plant/record/reading_record.h"

#include <QString>

#include <optional>
#include <string>
#include <string_view>

namespace lornit::plant {

// Rates and the interval they span are written with this many decimals, in
// JSON and CSV alike (counts per second; the interval in seconds).
inline constexpr int kRateDecimals = 3;

// One object, keys in the record's order, no line break.
std::string RecordJson(const ReadingRecord& r);
std::string EventJson(const LampEvent& e, const LineInfo& line);

// A CSV text column, the one writer of every CSV's texts: escaped as on a
// terminal, an apostrophe before a text that starts with '=', '+', '-', '@',
// a tab or a carriage return (a spreadsheet would run it as a formula), then
// quoted where CSV needs it; empty for none. Numbers are never written
// through it.
std::string CsvText(const std::optional<QString>& text);

// Header and rows, each ending in a line break. Texts from outside (the
// device's, the port's) are escaped as on a terminal and quoted as CSV
// quotes them; columns a cycle did not reach are empty. With a channel map
// (`channels`), each row also carries every channel's name, unit and
// scaled total, empty where the map names none.
std::string CsvHeader(bool channels = false);
std::string CsvRow(const ReadingRecord& r, bool channels = false);

// The channel map's entries as JSON: 16 entries, null for a channel the map
// does not name, else {"name","unit","weight",`valueKey`} with `values`
// scaled (null without values).
std::string ChannelsJson(const DeviceChannels& channels, const std::array<std::uint64_t, kChannels>* values,
                         std::string_view valueKey);
// The CSV columns of a channel map: `name_N`, `unit_N`, then `valuePrefix`N.
std::string ChannelsCsvHeader(std::string_view valuePrefix);
std::string ChannelsCsvColumns(const DeviceChannels& channels, const std::array<std::uint64_t, kChannels>* values);

// The table a single read prints.
QString TextReport(const ReadingRecord& r);

}  // namespace lornit::plant
