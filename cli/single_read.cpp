// A single read: one cycle at one address, the record printed as a text
// report or JSON, and with --store kept before it is shown.
#include "cli/modes.h"

#include "cli/output.h"
#include "cli/store_files.h"

#include "plant/record/record_format.h"

#include <algorithm>

namespace lornit::cli {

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
    if (reading.result != kErrOk) {
        session.close();
        PrintFailure(QStringLiteral("cannot read the device at address %1").arg(options.address),
                     reading.result);
        return kExitDevice;
    }
    std::vector<plant::LampEvent> events;
    plant::ReadingRecord record = tracker.add(options.address, reading, plant::SteadyClock::now(), at, events);
    // A count the store's series cannot take at once (lower than stored, or
    // beyond what the device could count since) waits for the next reading
    // to decide; a single read makes it at once, or the series would never
    // move again. Both readings are the store's (seq goes on by two).
    if (store && std::find(record.steps.begin(), record.steps.end(), plant::CounterStep::Suspect) != record.steps.end()) {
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
        record = tracker.add(options.address, again.reading, plant::SteadyClock::now(), plant::WallClock::now(), events);
    }
    session.close();
    // Stored before it is shown: the totals printed are the ones kept.
    if (store) {
        store->add(record);
        if (!CommitStore(*store, options)) {
            return kExitOutput;
        }
    }
    if (options.json) {
        Print(QByteArray::fromStdString(plant::RecordJson(record) + "\n"));
    } else {
        Print(plant::TextReport(record));
    }
    return kExitOk;
}

}  // namespace lornit::cli
