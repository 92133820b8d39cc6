#include "formats.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace lornit::cli {

namespace {

template <std::size_t N>
QJsonArray BoolArray(const std::array<bool, N>& values) {
    QJsonArray a;
    for (const bool v : values) {
        a.append(v);
    }
    return a;
}

QString YesOrDash(bool on) { return on ? QStringLiteral("YES") : QStringLiteral("-"); }

QJsonObject ReadingObject(const ReadingSource& source, const std::string& timestamp, const Reading& reading) {
    QJsonObject obj;
    obj[QStringLiteral("timestamp")] = QString::fromStdString(timestamp);
    obj[QStringLiteral("result")] = reading.result;
    obj[QStringLiteral("port")] = source.port;
    obj[QStringLiteral("speed")] = source.speed;
    obj[QStringLiteral("address")] = source.address;
    obj[QStringLiteral("id")] = reading.id;
    obj[QStringLiteral("version")] = reading.version;
    QJsonArray counts;
    for (const std::uint32_t c : reading.counts) {
        counts.append(static_cast<qint64>(c));
    }
    obj[QStringLiteral("counts")] = reading.countsRead ? QJsonValue(counts) : QJsonValue();
    obj[QStringLiteral("break")] = reading.statusRead ? QJsonValue(BoolArray(reading.breaks)) : QJsonValue();
    obj[QStringLiteral("short_circuit")] =
        reading.statusRead ? QJsonValue(BoolArray(reading.shorts)) : QJsonValue();
    obj[QStringLiteral("limit_switches")] =
        reading.limitsRead ? QJsonValue(BoolArray(reading.limits)) : QJsonValue();
    return obj;
}

}  // namespace

QString TextReport(const ReadingSource& source, const Reading& reading) {
    QString out;
    out += QStringLiteral("Port:      %1, %2 baud, address %3\n")
               .arg(Printable(source.port))
               .arg(source.speed)
               .arg(source.address);
    out += QStringLiteral("Device:    %1\n").arg(Printable(reading.id));
    out += QStringLiteral("Software:  %1\n\n").arg(Printable(reading.version));
    out += QStringLiteral("Channel       Count  Break  Short\n");
    for (std::size_t c = 0; c < kChannels; ++c) {
        out += QStringLiteral("%1  %2  %3  %4\n")
                   .arg(c + 1, 7)
                   .arg(reading.counts[c], 10)
                   .arg(YesOrDash(reading.breaks[c]), 5)
                   .arg(YesOrDash(reading.shorts[c]), 5);
    }
    out += QStringLiteral("\nLimit switches:");
    for (std::size_t i = 0; i < kLimitSwitches; ++i) {
        out += QStringLiteral("  #%1 %2").arg(i + 1).arg(reading.limits[i] ? QStringLiteral("ON")
                                                                            : QStringLiteral("off"));
    }
    out += QLatin1Char('\n');
    return out;
}

QByteArray JsonReport(const ReadingSource& source, const std::string& timestamp, const Reading& reading) {
    return QJsonDocument(ReadingObject(source, timestamp, reading)).toJson(QJsonDocument::Indented);
}

QByteArray JsonLine(const ReadingSource& source, const std::string& timestamp, const Reading& reading) {
    return QJsonDocument(ReadingObject(source, timestamp, reading)).toJson(QJsonDocument::Compact) + '\n';
}

QString CsvHeader() {
    QStringList cols{QStringLiteral("timestamp"), QStringLiteral("result")};
    for (const char* name : {"count", "break", "short"}) {
        for (int c = 1; c <= kChannels; ++c) {
            cols << QStringLiteral("%1_%2").arg(QLatin1String(name)).arg(c);
        }
    }
    for (int i = 1; i <= kLimitSwitches; ++i) {
        cols << QStringLiteral("limit_%1").arg(i);
    }
    return cols.join(QLatin1Char(',')) + QLatin1Char('\n');
}

QString CsvRow(const std::string& timestamp, const Reading& reading) {
    QStringList cols{QString::fromStdString(timestamp), QString::number(reading.result)};
    auto flag = [](bool read, bool on) { return read ? QString::number(on ? 1 : 0) : QString(); };
    for (std::size_t c = 0; c < kChannels; ++c) {
        cols << (reading.countsRead ? QString::number(reading.counts[c]) : QString());
    }
    for (std::size_t c = 0; c < kChannels; ++c) {
        cols << flag(reading.statusRead, reading.breaks[c]);
    }
    for (std::size_t c = 0; c < kChannels; ++c) {
        cols << flag(reading.statusRead, reading.shorts[c]);
    }
    for (std::size_t i = 0; i < kLimitSwitches; ++i) {
        cols << flag(reading.limitsRead, reading.limits[i]);
    }
    return cols.join(QLatin1Char(',')) + QLatin1Char('\n');
}

QString ScanTable(const std::vector<ScanHit>& hits) {
    if (hits.empty()) {
        return QStringLiteral("no device answered\n");
    }
    QString table = QStringLiteral("Address  Identification\n");
    for (const ScanHit& hit : hits) {
        table += QStringLiteral("%1  %2\n").arg(hit.address, 7).arg(Printable(hit.id));
    }
    return table;
}

QByteArray ScanJson(const std::vector<ScanHit>& hits) {
    QJsonArray found;
    for (const ScanHit& hit : hits) {
        QJsonObject entry;
        entry[QStringLiteral("address")] = hit.address;
        entry[QStringLiteral("id")] = hit.id;
        found.append(entry);
    }
    return QJsonDocument(found).toJson(QJsonDocument::Indented);
}

}  // namespace lornit::cli
