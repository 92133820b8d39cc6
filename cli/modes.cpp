/*
 * Runs the command's modes against a DeviceSession: a single read that may update a totals store,
 * a report from the local store or the central database, an address scan, and a serial port list.
 * A single read loads the channel map and opens the store before the port, opens the session,
 * reads, closes it, then adds and commits the record, and only then prints it. Opening a store
 * with a tracker resumes the tracker's series and sequence numbers from the store's devices on the
 * tracker's line. Failures go to stderr with an exit code: usage for an unusable map, store or
 * span, device for port or read failures, output when the store cannot be written.
 */
#include "cli/modes.h"

#include "cli/formats.h"
#include "cli/output.h"
#include "cli/port_list.h"

#include "device_link/address_list.h"
#include "device_link/reading_time.h"
#include "plant/record/record_format.h"
#include "plant/store/period_report.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSerialPortInfo>

#include <algorithm>
#include <chrono>
#include <map>

namespace lornit::cli {

namespace {

// What the operator can do about a port that will not open.
const char* OpenFailureHint(OpenFailure reason) {
    // Hints exist only for a denied permission, a missing device and a busy port. Any other reason
    // gives nullptr, and ReportOpenFailure then prints no hint.
    switch (reason) {
        case OpenFailure::PermissionDenied:
            return "hint: serial ports belong to the dialout group; add your user to it with\n"
                   "      sudo usermod -aG dialout $USER\n"
                   "      then log out and in again (or run: newgrp dialout)\n";
        case OpenFailure::NoSuchDevice:
            return "hint: see which ports this machine has with lornit-read --list-ports; USB adapters\n"
                   "      keep a stable name under /dev/serial/by-id/ (COMn is mapped in settings.ini [Ports])\n";
        case OpenFailure::Busy:
            return "hint: another program holds the port; close it (the window, another lornit-read,\n"
                   "      a terminal program or a modem manager) and try again\n";
        default:
            return nullptr;
    }
}

// Prints the port name through Printable, the reason text and the link's numeric error code, then
// the hint when there is one.
void ReportOpenFailure(DeviceSession& session) {
    const Tmod07& link = session.link();
    const OpenFailure reason = link.OpenFailureReason();
    Print(QStringLiteral("lornit-read: cannot open %1: %2 (code %3)\n")
              .arg(Printable(QString::fromStdString(session.portName())), QString::fromLatin1(OpenFailureText(reason)))
              .arg(link.ErrorCode),
          stderr);
    if (const char* hint = OpenFailureHint(reason)) {
        Print(QString::fromLatin1(hint), stderr);
    }
}

}  // namespace

// Opens options.store in the given mode; on failure it prints the reason and returns nullptr,
// which callers turn into a usage exit. With a tracker, each stored device of the tracker's line
// resumes its series and last time, and each address its sequence number.
std::unique_ptr<plant::TotalsStore> OpenStore(const Options& options, plant::TotalsStore::Mode mode,
                                              plant::DeviceTracker* tracker) {
    std::string why;
    auto store = plant::TotalsStore::Open(QFile::encodeName(options.store).toStdString(), mode, why);
    if (!store) {
        Print(QStringLiteral("lornit-read: cannot use the store %1: %2\n")
                  .arg(Printable(options.store), Printable(QString::fromStdString(why))),
              stderr);
        return nullptr;
    }
    // When --keep-days was given, it is set on this store.
    if (options.keepDays) {
        store->setKeepDays(static_cast<int>(*options.keepDays));
    }
    if (tracker != nullptr) {
        for (auto& [address, device] : store->devices(tracker->line().name)) {
            tracker->resume(address, device.series, device.lastMs);
        }
        for (const auto& [address, seq] : store->sequences(tracker->line().name)) {
            tracker->resumeSequence(address, seq);
        }
    }
    return store;
}

// An empty option yields an engaged, default-built map. nullopt means only that a named map file
// could not be read, and its reason has already been printed.
std::optional<plant::ChannelMap> LoadChannelMap(const Options& options) {
    if (options.channels.isEmpty()) {
        return plant::ChannelMap();
    }
    std::string why;
    auto map = plant::ChannelMap::Read(QFile::encodeName(options.channels).toStdString(), why);
    if (!map) {
        Print(QStringLiteral("lornit-read: cannot use the channel map %1: %2\n")
                  .arg(Printable(options.channels), Printable(QString::fromStdString(why))),
              stderr);
    }
    return map;
}

// Commits the pending additions; on failure it prints the store's reason and returns false.
bool CommitStore(plant::TotalsStore& store, const Options& options) {
    std::string why;
    if (store.commit(why)) {
        return true;
    }
    Print(QStringLiteral("lornit-read: cannot write the store %1: %2\n")
              .arg(Printable(options.store), Printable(QString::fromStdString(why))),
          stderr);
    return false;
}

int RunSingleRead(const Options& options, DeviceSession& session) {
    plant::DeviceTracker tracker(session.line());
    // Before the line: a map or a store that cannot be used is a usage
    // error.
    std::optional<plant::ChannelMap> channels = LoadChannelMap(options);
    if (!channels) {
        return kExitUsage;
    }
    tracker.setChannelMap(std::move(*channels));
    std::unique_ptr<plant::TotalsStore> store;
    if (!options.store.isEmpty()) {
        store = OpenStore(options, plant::TotalsStore::Mode::Write, &tracker);
        if (!store) {
            return kExitUsage;
        }
    }
    // Wall time taken before the port opens; it is the time of the first record.
    const auto at = plant::WallClock::now();
    ReadingCollector collector;
    Reading& reading = collector.reading;
    if (!session.open()) {
        ReportOpenFailure(session);
        return kExitDevice;
    }
    reading.result = session.readRequests(CycleKind::Single, options.address, collector);
    // A reply shorter or longer than asked is a failure here as any other:
    // its missing bytes read as zero, or it answered another request.
    reading.result = ReadingResult(reading);
    // The port is closed before the failure is printed.
    if (reading.result != kErrOk) {
        session.close();
        PrintFailure(QStringLiteral("cannot read the device at address %1").arg(options.address),
                     reading.result);
        return kExitDevice;
    }
    std::vector<plant::LampEvent> events;
    // The tracker turns the raw reading into a record with its counter steps. events is filled but
    // not printed here.
    plant::ReadingRecord record = tracker.add(options.address, reading, plant::SteadyClock::now(), at, events);
    // A count the store's series cannot take at once (lower than stored, or
    // beyond what the device could count since) waits for the next reading
    // to decide; a single read makes it at once, or the series would never
    // move again. Both readings are the store's (seq goes on by two).
    if (store && std::find(record.steps.begin(), record.steps.end(), plant::CounterStep::Suspect) != record.steps.end()) {
        // The first record enters the store before the second read, so the series sees both
        // readings in order.
        store->add(record);
        ReadingCollector again;
        again.reading.result = session.readRequests(CycleKind::Continuous, options.address, again);
        again.reading.result = ReadingResult(again.reading);
        if (again.reading.result != kErrOk) {
            session.close();
            PrintFailure(QStringLiteral("cannot read the device at address %1").arg(options.address),
                         again.reading.result);
            // What the first reading left (its sequence number) is kept.
            CommitStore(*store, options);
            return kExitDevice;
        }
        // The second record, with its own clock readings, replaces the first one for storing and
        // printing.
        record = tracker.add(options.address, again.reading, plant::SteadyClock::now(), plant::WallClock::now(), events);
    }
    session.close();
    // Stored before it is shown: the totals printed are the ones kept.
    if (store) {
        store->add(record);
        if (!CommitStore(*store, options)) {
            // When the commit fails, nothing is printed and the exit is kExitOutput.
            return kExitOutput;
        }
    }
    // JSON is one object followed by a newline; text uses the record's report form.
    if (options.json) {
        Print(QByteArray::fromStdString(plant::RecordJson(record) + "\n"));
    } else {
        Print(plant::TextReport(record));
    }
    return kExitOk;
}

// The URL is used as given; the credentials and CA paths are put in the file system's encoding,
// like the store path.
plant::CentralConfig CentralConfigOf(const BusOptions& bus) {
    return {bus.centralUrl.toStdString(), QFile::encodeName(bus.centralCredentials).toStdString(),
            QFile::encodeName(bus.centralCa).toStdString()};
}

// Writes period totals as CSV with a header, or as one JSON object per line. It reads from the
// central database when a central URL is set and from the local store otherwise.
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
        store = plant::CentralDb::ForReport(CentralConfigOf(options.bus), why);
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
    // With neither bound given, from and to are both now. --from alone runs to now, and --to alone
    // starts at now.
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
    // Prints the read error, naming the central database or the store, and returns the usage exit;
    // the size check and the row loop both use it.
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
        // An error shows up as a non-empty why, not in the returned count.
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
    // PeriodsBetween from and from gives the period that holds from. The warning appears when that
    // period starts before the oldest kept total.
    const std::vector<plant::Period> first = plant::PeriodsBetween(span.kind, from, from, zone, shifts);
    if (!first.empty() && first.front().start.toMSecsSinceEpoch() < keptFrom) {
        Print(QStringLiteral("lornit-read: the store keeps the quarter-hour totals from %1 on (--keep-days); "
                             "earlier periods are left out\n")
                  .arg(QDateTime::fromMSecsSinceEpoch(keptFrom, zone).toString(Qt::ISODate)),
              stderr);
    }
    // mapped selects the header and row layout with the channel map and passes the map on; without
    // --channels no map is used.
    const bool mapped = !options.channels.isEmpty();
    if (!options.json) {
        Print(QByteArray::fromStdString(plant::ReportCsvHeader(mapped)));
    }
    // Rows arrive in pieces, and each piece is written at once; the callback returns true to go
    // on. A read error stops the walk and is left in why.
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

// Scans addresses 0 to kMaxBusAddress over one open port, keeping each address whose
// identification request ends with kErrOk. Exits 0 even when stopped, with a note on stderr.
int RunScan(const Options& options, DeviceSession& session) {
    if (!session.open()) {
        ReportOpenFailure(session);
        return kExitDevice;
    }
    const bool progress = IsTerminal(stderr);
    std::vector<ScanHit> hits;
    int asked = 0;  // addresses 0 to asked-1 have had their request
    for (; asked <= kMaxBusAddress && !StopRequested(); ++asked) {
        if (progress) {
            Print(QStringLiteral("\rscanning address %1 of %2, %3 found").arg(asked, 3).arg(kMaxBusAddress).arg(hits.size()), stderr);
        }
        ReadingCollector collector;
        if (session.requestDeviceId(static_cast<std::uint8_t>(asked), collector) == kErrOk) {
            hits.push_back({asked, collector.reading.id});
        }
    }
    session.close();
    if (progress) {
        Print(QStringLiteral("\r\033[K"), stderr);
    }
    // Stopped by Ctrl+C or SIGTERM, as polling is: what was found so far is
    // the result, and asking fewer addresses is no failure of the device.
    if (options.json) {
        Print(ScanJson(hits));
    } else {
        Print(ScanTable(hits));
    }
    // Only a stopped loop leaves asked at or below kMaxBusAddress. For example, a stop once
    // address 41 had been asked leaves asked at 42, and the note says after address 41.
    if (asked <= kMaxBusAddress) {
        const QString where = asked == 0 ? QStringLiteral("before its first address")
                                         : QStringLiteral("after address %1 of %2").arg(asked - 1).arg(kMaxBusAddress);
        Print(QStringLiteral("scan stopped %1; %2 found\n").arg(where).arg(hits.size()), stderr);
    }
    return kExitOk;
}

// Needs no port. Each port's facts are gathered with the /dev/serial/by-id folder passed in, then
// written as a JSON array or as one line per port.
int RunListPorts(const Options& options) {
    const auto ports = QSerialPortInfo::availablePorts();
    const QString byId = QStringLiteral("/dev/serial/by-id");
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
