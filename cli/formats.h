// How lornit-read writes a reading: the text table, JSON and CSV. Pure
// functions of one reading, so every format is tested without a device.
#pragma once

#include <printable.h>
#include <read_cycle.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace lornit::cli {

// Where a reading came from.
struct ReadingSource {
    QString port;  // the system name the port was opened by
    std::int32_t speed = 0;
    std::uint8_t address = 0;
};

QString TextReport(const ReadingSource& source, const Reading& reading);

// A reading as JSON: where it came from, when (`timestamp`, ISO 8601 UTC),
// its result code and the values the cycle reached (null where it stopped
// before them). The single read prints it indented, polling one compact
// object per line.
QByteArray JsonReport(const ReadingSource& source, const std::string& timestamp, const Reading& reading);
QByteArray JsonLine(const ReadingSource& source, const std::string& timestamp, const Reading& reading);

QString CsvHeader();
// Columns the cycle did not reach are left empty.
QString CsvRow(const std::string& timestamp, const Reading& reading);

// The devices an address scan found.
struct ScanHit {
    int address = 0;
    QString id;
};
QString ScanTable(const std::vector<ScanHit>& hits);
QByteArray ScanJson(const std::vector<ScanHit>& hits);

}  // namespace lornit::cli
