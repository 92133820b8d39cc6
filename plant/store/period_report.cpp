/*
 * Turns a span of local time into report periods and rows. PeriodsBetween lays hour, day or shift
 * boundaries out as instants in a zone; Between sorts them, drops repeats and keeps the periods
 * touching the span. MakeReport asks the store for each period's increases and adds an empty row
 * for each known device not read. ReportRowsAtMost bounds a span's rows before any is made, and
 * ForEachReportPiece walks the same span a few days at a time, handing each piece's rows to the
 * caller.
 */
#include "plant/store/period_report.h"

#include "plant/record/json_line.h"
#include "plant/record/record_format.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <limits>
#include <tuple>

namespace lornit::plant {

namespace {

constexpr qint64 kQuarterMs = kBucketMs;

std::int64_t Ms(const QDateTime& t) { return t.toMSecsSinceEpoch(); }

// Periods made of consecutive boundaries, those reaching from `from` to `to`.
std::vector<Period> Between(std::vector<QDateTime> boundaries, const QDateTime& from, const QDateTime& to) {
    // Sorted and compared by instant, with repeats removed: with shifts at 02:30 and 03:00, a gap
    // that skips 02:30 moves it to 03:00, the other shift's start, and one boundary stays.
    std::sort(boundaries.begin(), boundaries.end(),
              [](const QDateTime& a, const QDateTime& b) { return Ms(a) < Ms(b); });
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end(),
                                 [](const QDateTime& a, const QDateTime& b) { return Ms(a) == Ms(b); }),
                     boundaries.end());
    std::vector<Period> out;
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
        const Period p{boundaries[i], boundaries[i + 1]};
        // A period is kept when it ends after from and starts no later than to: for from = to =
        // 10:20 with boundaries 09:00, 10:00, 11:00, 12:00 only 10:00 to 11:00 is kept.
        if (Ms(p.end) > Ms(from) && Ms(p.start) <= Ms(to)) {
            out.push_back(p);
        }
    }
    return out;
}

std::string Stamp(const QDateTime& t) { return t.toString(Qt::ISODate).toStdString(); }

}  // namespace

std::optional<PeriodKind> ParsePeriodKind(const QString& text) {
    if (text == QLatin1String("hour")) {
        return PeriodKind::Hour;
    }
    if (text == QLatin1String("day")) {
        return PeriodKind::Day;
    }
    if (text == QLatin1String("shift")) {
        return PeriodKind::Shift;
    }
    return std::nullopt;
}

std::optional<QDateTime> ParseLocalTime(const QString& text, const QTimeZone& zone) {
    // The pattern checks the shape only, a date with an optional THH:MM and no seconds; QDate then
    // refuses dates that do not exist, such as month 13.
    static const QRegularExpression form(QStringLiteral("^([0-9]{4}-[0-9]{2}-[0-9]{2})(?:T([0-9]{2}:[0-9]{2}))?$"));
    const auto m = form.match(text);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    const QDate date = QDate::fromString(m.captured(1), Qt::ISODate);
    if (!date.isValid()) {
        return std::nullopt;
    }
    if (m.captured(2).isEmpty()) {
        // A date alone starts at the day's first moment, which exists even where the clock skips
        // midnight.
        return date.startOfDay(zone);
    }
    const QTime time = QTime::fromString(m.captured(2), QStringLiteral("HH:mm"));
    if (!time.isValid()) {
        return std::nullopt;
    }
    return QDateTime(date, time, zone);
}

std::optional<std::vector<QTime>> ParseShiftStarts(const QString& text, QString& error) {
    std::vector<QTime> starts;
    // Empty text splits into one empty part, which fails, so at least one start is needed; spaces
    // around a start are ignored.
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QTime t = QTime::fromString(part.trimmed(), QStringLiteral("HH:mm"));
        if (!t.isValid() || t.minute() % 15 != 0) {
            error = QStringLiteral("a shift starts at a quarter of an hour, HH:MM (00, 15, 30 or 45 minutes): %1")
                        .arg(part.trimmed());
            return std::nullopt;
        }
        starts.push_back(t);
    }
    // Sorted first, so the caller gets the starts in order and adjacent_find sees any repeat:
    // "14:00,06:00,14:00" fails.
    std::sort(starts.begin(), starts.end());
    if (std::adjacent_find(starts.begin(), starts.end()) != starts.end()) {
        error = QStringLiteral("two shifts start at the same time");
        return std::nullopt;
    }
    return starts;
}

std::vector<Period> PeriodsBetween(PeriodKind kind, const QDateTime& from, const QDateTime& to, const QTimeZone& zone,
                                   const std::vector<QTime>& shiftStarts) {
    std::vector<QDateTime> boundaries;
    if (kind == PeriodKind::Hour) {
        // Every quarter of an hour whose local time is a whole hour: offsets
        // are whole quarters, and a clock set back gives the hour twice.
        const qint64 first = (Ms(from) / kQuarterMs - 8) * kQuarterMs;
        for (qint64 t = first; t <= Ms(to) + 2 * 3600 * 1000; t += kQuarterMs) {
            const QDateTime local = QDateTime::fromMSecsSinceEpoch(t, zone);
            // Minute 0 of local time: a clock set back gives the same local hour at two instants,
            // both become boundaries, and that hour appears as two periods.
            if (local.time().minute() == 0) {
                boundaries.push_back(local);
            }
        }
        return Between(boundaries, from, to);
    }
    const std::vector<QTime> starts = kind == PeriodKind::Day ? std::vector<QTime>{QTime(0, 0)} : shiftStarts;
    // From the day before from's local date to the day after to's, so the periods holding both
    // ends have both their boundaries.
    for (QDate d = from.toTimeZone(zone).date().addDays(-1); d <= to.toTimeZone(zone).date().addDays(1);
         d = d.addDays(1)) {
        for (const QTime& s : starts) {
            // A day starts when its first moment is; a start the clock
            // skips (a daylight-saving gap) at the first quarter after it
            // that exists, where the clock lands (02:30 -> 03:00).
            QDateTime start = s == QTime(0, 0) ? d.startOfDay(zone) : QDateTime(d, s, zone);
            // Tries each later quarter while the start does not exist; t > s ends the search when
            // the time wraps past midnight, and then the next day's start is used.
            for (QTime t = s.addSecs(kQuarterMs / 1000); !start.isValid() && t > s; t = t.addSecs(kQuarterMs / 1000)) {
                start = QDateTime(d, t, zone);
            }
            boundaries.push_back(start.isValid() ? start : d.addDays(1).startOfDay(zone));
        }
    }
    return Between(boundaries, from, to);
}

std::vector<ReportRow> MakeReport(TotalsSource& store, const std::vector<Period>& periods, const std::string& line,
                                  const QDateTime& now, std::string& error, const ChannelMap* channels) {
    std::vector<ReportRow> rows;
    const std::vector<KnownDevice> known = store.knownDevices(error);
    const std::int64_t keptFrom = store.keptFromMs();
    if (!error.empty()) {
        return {};
    }
    const auto inLine = [&](const std::string& l) { return line.empty() || l == line; };
    for (const Period& p : periods) {
        if (Ms(p.start) < keptFrom || Ms(p.start) > Ms(now)) {
            continue;
        }
        const std::vector<DeviceIncrease> devices = store.increases(Ms(p.start), Ms(p.end), error);
        if (!error.empty()) {
            return {};
        }
        // Covered time over the elapsed part of the period: at 10:30 within 10:00 to 11:00,
        // coveredMs 900000 gives 900000 / 1800000 = 0.5; clamped to 0..1, and 0 when nothing has
        // elapsed.
        const std::int64_t span = std::min(Ms(p.end), Ms(now)) - Ms(p.start);
        const auto addRead = [&](const DeviceIncrease& d) {
            if (inLine(d.line)) {
                const double covered = span > 0 ? std::clamp(double(d.coveredMs) / double(span), 0.0, 1.0) : 0.0;
                rows.push_back({p, d, covered, {}});
            }
        };
        // Both lists are by line and address: the devices read in the
        // period, and between them those known but not read, with nothing.
        auto read = devices.begin();
        for (const KnownDevice& k : known) {
            bool wasRead = false;
            // Takes every read device up to and including this known one: a match marks it read,
            // and a read device that is not known still gets its row.
            for (; read != devices.end() && std::tie(read->line, read->address) <= std::tie(k.line, k.address);
                 ++read) {
                wasRead = wasRead || (read->line == k.line && read->address == k.address);
                addRead(*read);
            }
            // An empty row only for a device whose first reading is before the period ends, so a
            // device first read later does not show as unread in earlier periods.
            if (!wasRead && inLine(k.line) && k.firstMs < Ms(p.end)) {
                rows.push_back({p, DeviceIncrease{k.line, k.address, {}, 0}, 0.0, {}});
            }
        }
        for (; read != devices.end(); ++read) {
            addRead(*read);
        }
    }
    if (channels != nullptr) {
        for (ReportRow& row : rows) {
            row.channels = channels->channels(row.device.line, row.device.address);
        }
    }
    return rows;
}

std::string ReportCsvHeader(bool channels) {
    std::string h = "period_start,period_end,line,address,covered";
    // One increase column per channel, kChannels in all, then scaled columns only with a map.
    for (int c = 1; c <= kChannels; ++c) {
        h += ",increase_" + std::to_string(c);
    }
    if (channels) {
        h += ChannelsCsvHeader("scaled_increase_");
    }
    return h + '\n';
}

std::string ReportCsvRow(const ReportRow& row, bool channels) {
    std::string s = Stamp(row.period.start) + ',' + Stamp(row.period.end) + ',' +
                    CsvText(QString::fromStdString(row.device.line)) + ',' + std::to_string(row.device.address) +
                    ',' + JsonLine::Decimal(row.covered, 3);
    for (const std::uint64_t v : row.device.increase) {
        s += ',' + std::to_string(v);
    }
    if (channels) {
        s += ChannelsCsvColumns(row.channels, &row.device.increase);
    }
    return s + '\n';
}

std::string ReportJson(const ReportRow& row) {
    JsonLine o;
    o.text("period_start", QString::fromStdString(Stamp(row.period.start)))
        .text("period_end", QString::fromStdString(Stamp(row.period.end)))
        .text("line", QString::fromStdString(row.device.line))
        .number("address", row.device.address)
        .decimal("covered", row.covered, 3)
        .raw("increase", JsonLine::Integers(row.device.increase));
    if (AnyMapped(row.channels)) {
        o.raw("channels", ChannelsJson(row.channels, &row.device.increase, "increase"));
    }
    return o.str();
}

namespace {

// The part of `span` that can have rows: from the later of its start, the
// store's horizon and its first device's first reading, to the earlier of
// its end and `now`. The periods of a span are fixed instants, so those of
// the part are the span's that MakeReport keeps. False: none can.
bool RowSpan(TotalsSource& store, const ReportSpan& span, const std::string& line, const QDateTime& now,
             std::string& error, QDateTime& from, QDateTime& to, std::int64_t& devices) {
    std::int64_t firstMs = 0;
    devices = 0;
    for (const KnownDevice& k : store.knownDevices(error)) {
        if (line.empty() || k.line == line) {
            // The earliest first reading among the line's devices, counting them; an empty line
            // matches every device.
            firstMs = devices == 0 ? k.firstMs : std::min(firstMs, k.firstMs);
            ++devices;
        }
    }
    if (!error.empty() || devices == 0) {
        return false;
    }
    // A span from 06:00 that the store keeps from 08:00, with the first reading at 07:00, gives
    // rows from 08:00.
    const std::int64_t lo = std::max({Ms(span.from), store.keptFromMs(), firstMs});
    const std::int64_t hi = std::min(Ms(span.to), Ms(now));
    if (lo > hi) {
        return false;
    }
    from = QDateTime::fromMSecsSinceEpoch(lo, span.zone);
    to = QDateTime::fromMSecsSinceEpoch(hi, span.zone);
    return true;
}

}  // namespace

std::int64_t ReportRowsAtMost(TotalsSource& store, const ReportSpan& span, const std::string& line,
                              const QDateTime& now, std::string& error) {
    QDateTime from;
    QDateTime to;
    std::int64_t devices = 0;
    if (!RowSpan(store, span, line, now, error, from, to, devices)) {
        return 0;
    }
    // A period more at either end, for the ones holding `from` and `to`,
    // and the days a clock set back makes longer.
    const std::int64_t days = from.daysTo(to) + 2;
    std::int64_t periods = 0;
    switch (span.kind) {
        // Hours between the ends plus three: 10:20 to 13:50 gives 3 + 3 = 6, against the four
        // periods from 10:00, 11:00, 12:00 and 13:00.
        case PeriodKind::Hour: periods = (Ms(to) - Ms(from)) / (3600 * 1000) + 3; break;
        case PeriodKind::Day: periods = days; break;
        case PeriodKind::Shift: periods = days * static_cast<std::int64_t>(span.shiftStarts.size()); break;
    }
    return periods * devices;
}

bool ForEachReportPiece(TotalsSource& store, const ReportSpan& span, const std::string& line, const QDateTime& now,
                        std::string& error, const ChannelMap* channels,
                        const std::function<bool(const std::vector<ReportRow>&)>& piece) {
    QDateTime from;
    QDateTime to;
    std::int64_t devices = 0;
    if (!RowSpan(store, span, line, now, error, from, to, devices)) {
        // No rows possible: true unless the store failed, and piece is never called.
        return error.empty();
    }
    // Pieces of about kPieceRows rows: whole days, a month at most.
    constexpr std::int64_t kPieceRows = 2000;
    const std::int64_t perDay = span.kind == PeriodKind::Hour  ? 25
                                : span.kind == PeriodKind::Day ? 1
                                                               : std::max<std::int64_t>(1, span.shiftStarts.size());
    // Hours count 25 a day, for a day a clock set back lengthens: hour reports for 10 devices give
    // 2000 / (25 × 10) = 8 days a piece; one device by day gives 2000, capped at 31.
    const int pieceDays = static_cast<int>(std::clamp<std::int64_t>(kPieceRows / (perDay * devices), 1, 31));
    std::int64_t lastStart = std::numeric_limits<std::int64_t>::min();
    for (QDateTime a = from; Ms(a) <= Ms(to);) {
        const QDateTime b =
            std::min(a.addDays(pieceDays), to, [](const QDateTime& x, const QDateTime& y) { return Ms(x) < Ms(y); });
        std::vector<Period> periods;
        // The period holding a piece's end is the next piece's first too.
        for (Period& p : PeriodsBetween(span.kind, a, b, span.zone, span.shiftStarts)) {
            // The period holding b comes back as the first of the next piece; lastStart drops it
            // there, so each period is reported once.
            if (Ms(p.start) > lastStart) {
                lastStart = Ms(p.start);
                periods.push_back(std::move(p));
            }
        }
        const std::vector<ReportRow> rows = MakeReport(store, periods, line, now, error, channels);
        // A caller's false stops the walk, and so does a store error; both return false, told
        // apart by error.
        if (!error.empty() || !piece(rows)) {
            return false;
        }
        if (Ms(b) >= Ms(to)) {
            break;
        }
        a = b;
    }
    return true;
}

}  // namespace lornit::plant
