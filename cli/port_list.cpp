/*
 * Lists the serial ports Qt finds, as one readable line each or as an indented JSON array. FactsOf
 * first copies each QSerialPortInfo into PortFacts and looks up a stable symlink under
 * /dev/serial/by-id; PortLine and PortJson then format those facts. The text form passes every
 * descriptor string through Printable, while the JSON form writes them as they are, with null for
 * absent values.
 */
#include "cli/port_list.h"

#include "cli/modes.h"
#include "cli/output.h"

#include "device_link/printable.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSerialPortInfo>

namespace lornit::cli {

namespace {

// Four lowercase hex digits, zero-padded: 0x403 gives 0403.
QString Hex4(quint16 id) { return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')); }

// Empty text becomes JSON null, so a reader can tell an absent value from a present one.
QJsonValue OrNull(const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); }

QJsonValue OrNull(const std::optional<quint16>& id) { return id ? QJsonValue(Hex4(*id)) : QJsonValue(); }

}  // namespace

QString StableName(const QString& folder, const QString& path) {
    // Both sides are compared after links are resolved; a path that cannot be resolved comes back
    // empty and gets no stable name.
    const QString device = QFileInfo(path).canonicalFilePath();
    if (device.isEmpty()) {
        return {};
    }
    // Sorted, so that of two links to one device the same one is named
    // every time.
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        // Only symlinks count, so a plain file in the folder is never named.
        if (entry.isSymLink() && entry.canonicalFilePath() == device) {
            return entry.absoluteFilePath();
        }
    }
    return {};
}

PortFacts FactsOf(const QSerialPortInfo& port, const QString& byIdFolder) {
    PortFacts facts;
    facts.name = port.portName();
    facts.path = port.systemLocation();
    facts.byId = StableName(byIdFolder, facts.path);
    facts.serialNumber = port.serialNumber();
    if (port.hasVendorIdentifier()) {
        facts.vendorId = port.vendorIdentifier();
    }
    if (port.hasProductIdentifier()) {
        facts.productId = port.productIdentifier();
    }
    facts.description = port.description();
    facts.manufacturer = port.manufacturer();
    return facts;
}

QString PortLine(const PortFacts& port) {
    // Every text but the ids comes from the adapter's USB descriptors or
    // from names under /dev: none is trusted with the terminal.
    QString line = Printable(port.path);
    if (!port.description.isEmpty()) {
        line += QStringLiteral("  ") + Printable(port.description);
    }
    if (!port.manufacturer.isEmpty()) {
        // With no description, the manufacturer opens the extras after two spaces; after a
        // description it follows one space, as in path  description (maker).
        line += (port.description.isEmpty() ? QStringLiteral("  (") : QStringLiteral(" (")) +
                Printable(port.manufacturer) + QLatin1Char(')');
    }
    if (port.vendorId) {
        line += QStringLiteral("  usb ") + Hex4(*port.vendorId);
        // A product id is shown only after a vendor id, as vendor:product.
        if (port.productId) {
            line += QLatin1Char(':') + Hex4(*port.productId);
        }
    }
    if (!port.serialNumber.isEmpty()) {
        line += QStringLiteral("  serial ") + Printable(port.serialNumber);
    }
    if (!port.byId.isEmpty()) {
        line += QStringLiteral("  by-id ") + Printable(port.byId);
    }
    return line;
}

QJsonObject PortJson(const PortFacts& port) {
    return {
        {QStringLiteral("name"), port.name},
        {QStringLiteral("path"), port.path},
        {QStringLiteral("by_id"), OrNull(port.byId)},
        {QStringLiteral("serial_number"), OrNull(port.serialNumber)},
        {QStringLiteral("vendor_id"), OrNull(port.vendorId)},
        {QStringLiteral("product_id"), OrNull(port.productId)},
        {QStringLiteral("description"), port.description},
        {QStringLiteral("manufacturer"), port.manufacturer},
    };
}

int RunListPorts(const Options& options) {
    const auto ports = QSerialPortInfo::availablePorts();
    const QString byId = QStringLiteral("/dev/serial/by-id");
    // The JSON form is one array even when no ports are found, so an empty list prints []; the
    // text form says so in words instead.
    if (options.json) {
        QJsonArray list;
        for (const QSerialPortInfo& port : ports) {
            list.append(PortJson(FactsOf(port, byId)));
        }
        Print(QJsonDocument(list).toJson(QJsonDocument::Indented));
        return kExitOk;
    }
    if (ports.isEmpty()) {
        Print(QStringLiteral("no serial ports found\n"));
    }
    for (const QSerialPortInfo& port : ports) {
        Print(PortLine(FactsOf(port, byId)) + QLatin1Char('\n'));
    }
    return kExitOk;
}

}  // namespace lornit::cli
