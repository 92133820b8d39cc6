// How a reading record is written: JSON lines (stdout and MQTT payloads),
// CSV and the text table. One layout each, whether one address was asked
// for or many; docs/record.md lists the fields.
#pragma once

#include "device_tracker.h"
#include "reading_record.h"

#include <QString>

#include <optional>
#include <string>

namespace lornit::plant {

// Rates and the interval they span are written with this many decimals, in
// JSON and CSV alike (counts per second; the interval in seconds).
inline constexpr int kRateDecimals = 3;

// One object, keys in the record's order, no line break.
std::string RecordJson(const ReadingRecord& r);
std::string EventJson(const LampEvent& e, const LineInfo& line);

// A CSV text column: escaped as on a terminal, then quoted where CSV needs
// it; empty for none.
std::string CsvText(const std::optional<QString>& text);

// Header and rows, each ending in a line break. Texts from outside (the
// device's, the port's) are escaped as on a terminal and quoted as CSV
// quotes them; columns a cycle did not reach are empty.
std::string CsvHeader();
std::string CsvRow(const ReadingRecord& r);

// The table a single read prints.
QString TextReport(const ReadingRecord& r);

}  // namespace lornit::plant
