// Reports from the store: what each device counted per hour, day or shift
// of local time. Periods follow the time zone's rules, so the day a clock
// goes forward has 23 hours and the hour it goes back comes twice; each
// period is given with its UTC offset. docs/store.md describes the rows.
#pragma once

#include "plant/record/channel_map.h"
#include "plant/store/totals_store.h"

#include <QDateTime>
#include <QString>
#include <QTime>
#include <QTimeZone>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lornit::plant {

enum class PeriodKind { Hour, Day, Shift };

// "hour", "day" or "shift".
std::optional<PeriodKind> ParsePeriodKind(const QString& text);
inline bool IsReportPeriod(const QString& text) { return ParsePeriodKind(text).has_value(); }

// A local date (YYYY-MM-DD, its midnight) or date and time
// (YYYY-MM-DDTHH:MM) in `zone`.
std::optional<QDateTime> ParseLocalTime(const QString& text, const QTimeZone& zone = QTimeZone::systemTimeZone());

// Shift starts as given on the command line, "06:00,14:00,22:00": each
// shift runs from its start to the next one's, the last to the first one's
// next day. Starts are whole quarters of an hour (the store's grain).
// Nothing, with `error` set, when the text is not such a list.
std::optional<std::vector<QTime>> ParseShiftStarts(const QString& text, QString& error);

struct Period {
    QDateTime start;  // in the report's zone
    QDateTime end;
};

// The periods from the one holding `from` to the one holding `to`, in
// order. `shiftStarts` is for PeriodKind::Shift.
std::vector<Period> PeriodsBetween(PeriodKind kind, const QDateTime& from, const QDateTime& to, const QTimeZone& zone,
                                   const std::vector<QTime>& shiftStarts = {});

struct ReportRow {
    Period period;
    DeviceIncrease device;
    double covered = 0;  // the share of the period (up to now) between readings close enough
    DeviceChannels channels{};  // what the channel map says of the device
};

// One row per period and device the store knew by the period's end (its
// first series began before it), devices by line and address; only the
// line `line` when it is not empty. A device not read in a period has a row
// too, covered 0 and increases 0. Periods that have not begun by `now` are
// left out, and so are those that begin before the store's pruning horizon
// (their quarters are gone); `now` ends the current period's covered share.
// `channels`, when given, fills each row's channels.
std::vector<ReportRow> MakeReport(TotalsSource& store, const std::vector<Period>& periods, const std::string& line,
                                  const QDateTime& now, std::string& error, const ChannelMap* channels = nullptr);

// What a report spans, as --report, --from, --to and --shifts give it.
struct ReportSpan {
    PeriodKind kind = PeriodKind::Day;
    QDateTime from;
    QDateTime to;
    QTimeZone zone = QTimeZone::systemTimeZone();
    std::vector<QTime> shiftStarts;
};

// The most rows one report may have when its span is not chosen by the
// operator in full (the page's export; --report without both --from and
// --to): a month of hours for 27 devices, a year of days for 54.
inline constexpr std::int64_t kMaxReportRows = 20'000;

// At most how many rows MakeReport gives for `span`: its periods (counted
// from the span's length, none made) times the devices of `line` the store
// knows, within what the store keeps and up to `now`. Cheap at any span.
std::int64_t ReportRowsAtMost(TotalsSource& store, const ReportSpan& span, const std::string& line,
                              const QDateTime& now, std::string& error);

// The rows of MakeReport for `span`, a few thousand rows (whole days, a
// month at most) at a time, handed to `piece` in order, so that the memory
// is that of a piece whatever the span; the periods before the store's horizon, before its first device
// and after `now`, which have no rows, are not made at all. False, with
// `error` set, when the store could not be read; false too when `piece`
// returns false (it stops).
bool ForEachReportPiece(TotalsSource& store, const ReportSpan& span, const std::string& line, const QDateTime& now,
                        std::string& error, const ChannelMap* channels,
                        const std::function<bool(const std::vector<ReportRow>&)>& piece);

// With a channel map (`channels`) each row also carries every channel's
// name, unit and scaled increase.
std::string ReportCsvHeader(bool channels = false);
std::string ReportCsvRow(const ReportRow& row, bool channels = false);
// A row of a device the map names carries "channels" after "increase".
std::string ReportJson(const ReportRow& row);

}  // namespace lornit::plant
