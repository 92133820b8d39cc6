/*
 * Turns device readings and lamp events into single-line JSON objects with Qt's JSON classes. Each
 * builder fills a QJsonObject field by field and ends in Line(), whose compact form has no line
 * breaks, so one object fits one output line or one payload. Values a device did not deliver
 * become null rather than zero or false, so a consumer can tell missing data from real values.
 */
#include "plant_json.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace lornit::plant {

namespace {

template <std::size_t N>
QJsonValue Flags(const std::array<bool, N>& flags, bool read) {
    // A status group that was not read becomes null, distinct from an array of false flags.
    if (!read) {
        return QJsonValue::Null;
    }
    QJsonArray a;
    for (const bool f : flags) {
        a.append(f);
    }
    return a;
}

QJsonArray ChannelsWith(const DeviceReading& r, CounterStep step) {
    QJsonArray a;
    for (std::size_t c = 0; c < kChannels; ++c) {
        if (r.steps[c] == step) {
            // Channels are numbered from 1: Wrap steps at indices 0 and 2 give [1, 3].
            a.append(static_cast<int>(c) + 1);
        }
    }
    return a;
}

std::string Line(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace

std::string IsoTimestamp(WallClock::time_point at) {
    // duration_cast truncates to whole milliseconds before Qt formats the time in UTC.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

std::string ReadingJson(const DeviceReading& r, const std::string& port) {
    const Reading& d = r.reading;
    QJsonObject o;
    o[QStringLiteral("type")] = QStringLiteral("reading");
    o[QStringLiteral("timestamp")] = QString::fromStdString(IsoTimestamp(r.at));
    o[QStringLiteral("port")] = QString::fromStdString(port);
    o[QStringLiteral("address")] = r.address;
    // Sequence numbers and counts go in as qint64, which holds values an int cannot.
    o[QStringLiteral("seq")] = static_cast<qint64>(r.sequence);
    o[QStringLiteral("result")] = d.result;
    // The error text is added only when the result is not kErrOk.
    if (d.result != kErrOk) {
        o[QStringLiteral("error")] = QString::fromLatin1(ErrorCodeMeaning(d.result));
    }
    if (d.countsRead) {
        QJsonArray counts;
        for (const std::uint32_t c : d.counts) {
            counts.append(static_cast<qint64>(c));
        }
        o[QStringLiteral("counts")] = counts;
    } else {
        o[QStringLiteral("counts")] = QJsonValue::Null;
    }
    QJsonArray rates;
    for (const auto& rate : r.rates) {
        // One entry per channel, null where no rate is known, so positions keep matching channels.
        rates.append(rate ? QJsonValue(*rate) : QJsonValue(QJsonValue::Null));
    }
    o[QStringLiteral("rates")] = rates;
    o[QStringLiteral("rate_interval_s")] = r.rateIntervalS ? QJsonValue(*r.rateIntervalS) : QJsonValue::Null;
    o[QStringLiteral("wrapped")] = ChannelsWith(r, CounterStep::Wrap);
    o[QStringLiteral("reset")] = ChannelsWith(r, CounterStep::Reset);
    o[QStringLiteral("break")] = Flags(d.breaks, d.statusRead);
    o[QStringLiteral("short_circuit")] = Flags(d.shorts, d.statusRead);
    o[QStringLiteral("limit_switches")] = Flags(d.limits, d.limitsRead);
    return Line(o);
}

std::string EventJson(const LampEvent& e, const std::string& port) {
    QJsonObject o;
    o[QStringLiteral("type")] = QStringLiteral("event");
    o[QStringLiteral("timestamp")] = QString::fromStdString(IsoTimestamp(e.at));
    o[QStringLiteral("port")] = QString::fromStdString(port);
    o[QStringLiteral("address")] = e.address;
    o[QStringLiteral("kind")] = QString::fromLatin1(LampKindName(e.kind));
    o[QStringLiteral("number")] = e.number;
    o[QStringLiteral("on")] = e.on;
    return Line(o);
}

}  // namespace lornit::plant
