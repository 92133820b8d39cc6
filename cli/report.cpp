// --report: the totals of days, hours or shifts from the store, or from
// the central database's copy of every line's.
#include "cli/modes.h"

#include "cli/network.h"
#include "cli/output.h"
#include "cli/store_files.h"

#include "device_link/printable.h"
#include "plant/store/period_report.h"

namespace lornit::cli {

int RunReport(const Options& options) {
    const std::optional<plant::ChannelMap> channels = LoadChannelMap(options);
    if (!channels) {
        return kExitUsage;
    }
    // The same report from the local store or from the centre's copy of
    // every line's.
    const bool central = !options.bus.centralUrl.isEmpty();
    std::unique_ptr<plant::TotalsSource> store;
    if (central) {
        std::string why;
        store = CentralReportSource(options, why);
        if (!store) {
            Print(QStringLiteral("lornit-read: %1\n").arg(Printable(QString::fromStdString(why))), stderr);
            return kExitUsage;
        }
    } else {
        store = OpenStore(options, plant::TotalsStore::Mode::Read);
    }
    if (!store) {
        return kExitUsage;
    }
    const QTimeZone zone = QTimeZone::systemTimeZone();
    const QDateTime now = QDateTime::currentDateTime().toTimeZone(zone);
    const QDateTime from = options.from.isEmpty() ? now : *plant::ParseLocalTime(options.from, zone);
    const QDateTime to = options.to.isEmpty() ? (options.from.isEmpty() ? from : now)
                                              : *plant::ParseLocalTime(options.to, zone);
    // --to alone before now, the current period's start being --from.
    if (from > to) {
        Print(UsageMessage(QStringLiteral("--report: from is after to (%1 is before %2)")
                               .arg(to.toString(Qt::ISODate), from.toString(Qt::ISODate))),
              stderr);
        return kExitUsage;
    }
    QString ignored;
    const std::vector<QTime> shifts =
        options.shifts.isEmpty() ? std::vector<QTime>{} : *plant::ParseShiftStarts(options.shifts, ignored);
    const plant::ReportSpan span{*plant::ParsePeriodKind(options.report), from, to, zone, shifts};
    const std::string line = options.bus.line.toStdString();
    const auto cannotRead = [&options, central](const std::string& why) {
        Print(QStringLiteral("lornit-read: cannot read %1: %2\n")
                  .arg(central ? QStringLiteral("the central database")
                               : QStringLiteral("the store %1").arg(Printable(options.store)),
                       Printable(QString::fromStdString(why))),
              stderr);
        return kExitUsage;
    };
    std::string why;
    // A span left open runs to now or from now, which may be far; one given
    // in full is made as asked, a few thousand rows at a time.
    if (options.from.isEmpty() || options.to.isEmpty()) {
        const std::int64_t most = plant::ReportRowsAtMost(*store, span, line, now, why);
        if (!why.empty()) {
            return cannotRead(why);
        }
        if (most > plant::kMaxReportRows) {
            Print(UsageMessage(QStringLiteral("--report: this span would make up to %1 rows (periods times "
                                              "devices), more than %2; give both --from and --to to make it")
                                   .arg(most)
                                   .arg(plant::kMaxReportRows)),
                  stderr);
            return kExitUsage;
        }
    }
    // Periods before the pruning horizon are left out; say so, or a short
    // report would look complete.
    const std::int64_t keptFrom = store->keptFromMs();
    const std::vector<plant::Period> first = plant::PeriodsBetween(span.kind, from, from, zone, shifts);
    if (!first.empty() && first.front().start.toMSecsSinceEpoch() < keptFrom) {
        Print(QStringLiteral("lornit-read: the store keeps the quarter-hour totals from %1 on (--keep-days); "
                             "earlier periods are left out\n")
                  .arg(QDateTime::fromMSecsSinceEpoch(keptFrom, zone).toString(Qt::ISODate)),
              stderr);
    }
    const bool mapped = !options.channels.isEmpty();
    if (!options.json) {
        Print(QByteArray::fromStdString(plant::ReportCsvHeader(mapped)));
    }
    plant::ForEachReportPiece(*store, span, line, now, why, mapped ? &*channels : nullptr,
                              [&](const std::vector<plant::ReportRow>& rows) {
                                  std::string out;
                                  for (const plant::ReportRow& row : rows) {
                                      out += options.json ? plant::ReportJson(row) + "\n"
                                                          : plant::ReportCsvRow(row, mapped);
                                  }
                                  Print(QByteArray::fromStdString(out));
                                  return true;
                              });
    if (!why.empty()) {
        return cannotRead(why);
    }
    return kExitOk;
}

}  // namespace lornit::cli
