// How lornit-read writes what an address scan found. Readings themselves
// are written from their record (plant/record/record_format.h).
#pragma once

#include "device_link/printable.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace lornit::cli {

// The devices an address scan found.
struct ScanHit {
    int address = 0;
    QString id;
};
QString ScanTable(const std::vector<ScanHit>& hits);
QByteArray ScanJson(const std::vector<ScanHit>& hits);

}  // namespace lornit::cli
