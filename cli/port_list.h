// What --list-ports says about each serial port: enough to tell two USB
// adapters apart and to name one so that the name survives a replug.
#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

class QSerialPortInfo;

namespace lornit::cli {

struct PortFacts {
    QString name;          // ttyUSB0
    QString path;          // /dev/ttyUSB0
    QString byId;          // its /dev/serial/by-id/ link; empty: none
    QString serialNumber;  // the adapter's, as its USB descriptor has it; empty: unknown
    std::optional<quint16> vendorId;
    std::optional<quint16> productId;
    QString description;
    QString manufacturer;
};

// The symbolic link in `folder` that leads to the device at `path`; empty
// when there is none. udev makes one per adapter in /dev/serial/by-id/,
// named after its maker, model and serial number, so it stays the same
// whichever ttyUSBn the adapter gets this time.
QString StableName(const QString& folder, const QString& path);

PortFacts FactsOf(const QSerialPortInfo& port, const QString& byIdFolder);

// "/dev/ttyUSB0  FT232R USB UART (FTDI)  usb 0403:6001  serial A50285BI  by-id /dev/serial/by-id/..."
// with what is unknown left out and every text escaped.
QString PortLine(const PortFacts& port);
// Unknowns are null; ids are 4-digit lowercase hex as lsusb writes them.
QJsonObject PortJson(const PortFacts& port);

}  // namespace lornit::cli
