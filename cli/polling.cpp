// Polling: a bus run, one round of every address per interval, each
// reading handed to the store's gate and from it to the run's outlets. The
// run is the schedule and the list; what each output does is its outlet's.
#include "cli/modes.h"

#include "cli/network.h"
#include "cli/outlets/core_outlets.h"
#include "cli/outlets/store_gate.h"
#include "cli/output.h"
#include "cli/store_files.h"

#include "plant/metrics/bus_metrics.h"
#include "plant/record/bus_poller.h"
#include "plant/record/journal.h"
#include "plant/record/record_format.h"

#include <QCoreApplication>

#include <algorithm>
#include <map>
#include <optional>

namespace lornit::cli {

namespace {

// Statistics are for logs: hourly unless asked otherwise, never on a
// terminal unless asked for.
std::optional<plant::SteadyClock::duration> StatisticsPeriod(const BusOptions& bus) {
    // A value given wins: 300 gives statistics every five minutes, while 0 or a negative turns
    // them off even on a log.
    if (bus.statsSeconds) {
        return *bus.statsSeconds > 0 ? std::optional<plant::SteadyClock::duration>(std::chrono::seconds(*bus.statsSeconds))
                                     : std::nullopt;
    }
    return IsTerminal(stderr) ? std::nullopt : std::optional<plant::SteadyClock::duration>(std::chrono::hours(1));
}

// The session tells `metrics` of every request while it lives.
class RequestCounting {
public:
    // The observer captures metrics by reference, so metrics must outlive this object; the
    // destructor hands the session an empty observer so it stops calling in.
    RequestCounting(DeviceSession& session, plant::BusMetrics& metrics) : session_(session) {
        session_.observeRequests([&metrics](Request, std::int32_t code, std::uint32_t attempts) {
            metrics.request(code, attempts);
        });
    }
    ~RequestCounting() { session_.observeRequests({}); }
    RequestCounting(const RequestCounting&) = delete;
    RequestCounting& operator=(const RequestCounting&) = delete;

private:
    DeviceSession& session_;
};

// Readings and failures per device, for the run's last line and its exit
// code.
class Tally {
public:
    // A good reading counts as read, any other as failed; the map keeps devices in address order
    // for the summary.
    void count(const plant::ReadingRecord& r) { (r.good() ? devices_[r.address].read : devices_[r.address].failed) += 1; }

    void summarize(RunEnd& end) const {
        for (const auto& [address, t] : devices_) {
            end.parts << QStringLiteral("address %1: %2 read, %3 failed").arg(address).arg(t.read).arg(t.failed);
            if (t.failed > 0) {
                // One failed reading of any device ends the run with kExitDevice, unless a lost
                // store later replaces it with kExitOutput.
                end.exit = kExitDevice;
            }
        }
    }

private:
    struct Counts {
        long read = 0;
        long failed = 0;
    };
    std::map<std::uint8_t, Counts> devices_;
};

void SayOverrun(std::size_t devices, std::chrono::steady_clock::duration took, long intervalMs) {
    Print(QStringLiteral("lornit-read: a round of %1 device%2 took %3 ms, longer than the interval of %4 ms; rounds "
                         "now follow each other without a pause (said once)\n")
              .arg(devices)
              .arg(devices == 1 ? QString() : QStringLiteral("s"))
              .arg(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())
              .arg(intervalMs),
          stderr);
}

}  // namespace

int RunBus(const Options& options, DeviceSession& session) {
    const BusOptions& bus = options.bus;
    const plant::LineInfo line = session.line();
    const std::vector<std::uint8_t> addresses =
        bus.addresses.empty() ? std::vector<std::uint8_t>{options.address} : bus.addresses;
    // Before the first round: a map, a store or an outlet that cannot be
    // used is a usage error, and the store's series go on in this run.
    const std::optional<plant::ChannelMap> channels = LoadChannelMap(options);
    if (!channels) {
        return kExitUsage;
    }
    plant::DeviceTracker tracker(line);
    tracker.setChannelMap(*channels);
    plant::BusMetrics metrics(line, QCoreApplication::applicationVersion().toStdString(), plant::WallClock::now());
    // setup holds references to these locals, which are declared before the outlets and the gate
    // and so outlive them; mapped is true only when --channels was given.
    const RunSetup setup{options, line, addresses, *channels, !options.channels.isEmpty(), metrics};

    // The run's outlets, in the order each reading reaches them.
    Outlets outlets;
    // Stdout comes first, so each reading is written there before any network or metrics outlet
    // sees it.
    AddStdout(setup, outlets);
    if (!AddNetworkOutlets(setup, outlets) || !AddMetrics(setup, outlets)) {
        return kExitUsage;
    }
    StoreGate gate(setup, outlets);
    // The gate is opened only once every outlet exists, since open() calls each outlet's started()
    // with the store.
    if (!gate.open(tracker)) {
        return kExitUsage;
    }

    const RequestCounting counting(session, metrics);
    plant::BusPoller poller(
        {[&] { return session.open() ? kErrOk : session.link().ErrorCode; },
         [&](std::uint8_t address, CycleKind kind, ReadingSink& sink) {
             return session.readRequests(kind, address, sink);
         },
         [&] { session.close(); }},
        addresses);
    plant::RunJournal journal(
        line, addresses,
        [](const std::string& text) { Print(QStringLiteral("lornit-read: %1\n").arg(QString::fromStdString(text)), stderr); },
        StatisticsPeriod(bus), plant::SteadyClock::now());
    // A stop request, a lost store or any failed outlet ends the run; it is checked before the
    // wait, during it, and by the poller during a round.
    const auto stop = [&] {
        return StopRequested() || gate.lost() ||
               std::any_of(outlets.begin(), outlets.end(), [](const auto& o) { return o->failed(); });
    };
    RoundSchedule schedule(std::chrono::milliseconds(*options.intervalMs));
    Tally tally;
    std::vector<plant::LampEvent> events;
    long rounds = 0;
    schedule.start(std::chrono::steady_clock::now());
    // With a count of 3, rounds 0, 1 and 2 are read and the loop leaves at rounds == 3; without
    // one it runs until stop().
    while (!stop() && (!options.count || rounds < *options.count)) {
        // One sleep to the round's slot; a stop signal ends it at once.
        while (!stop() && SteadyClock::now() < schedule.nextStart()) {
            // WaitUntil may return before the slot, so the wait is repeated until the slot is
            // reached or a stop is asked for.
            WaitUntil(schedule.nextStart());
        }
        if (stop()) {
            break;
        }
        const auto began = std::chrono::steady_clock::now();
        poller.runRound(
            [&](const plant::DeviceOutcome& d) {
                events.clear();
                // tracker.add turns the raw outcome into the record every outlet sees; json and
                // events are filled below, and messages by the outlets' prepare().
                HeldReading held{tracker.add(d.address, d.reading, d.countsAt, d.at, events), {}, {}, {}};
                journal.reading(held.record, plant::SteadyClock::now());
                tally.count(held.record);
                held.json = plant::RecordJson(held.record);
                for (const plant::LampEvent& e : events) {
                    held.events.push_back(plant::EventJson(e, line));
                }
                gate.take(std::move(held));
            },
            stop,
            [&](std::uint8_t address) {
                // A device whose identity the tracker still needs gets a single cycle; any other
                // is read continuously.
                return tracker.needsIdentity(address) ? CycleKind::Single : CycleKind::Continuous;
            },
            [&](std::int32_t code) {
                metrics.portOpened(code);
                journal.portOpened(code,
                                   code == kErrOk ? std::string() : OpenFailureText(session.link().OpenFailureReason()));
            });
        // With a store this commits the round and only then hands its readings to the outlets;
        // without one, take() has already handed them over.
        gate.roundRead();
        const auto ended = std::chrono::steady_clock::now();
        journal.roundEnded(ended);
        for (const auto& outlet : outlets) {
            outlet->roundEnded(ended - began);
        }
        // The message is said on the first overrun only; later overruns only add to the count in
        // the summary.
        if (schedule.roundEnded(began, ended) && schedule.overruns() == 1) {
            SayOverrun(addresses.size(), ended - began, *options.intervalMs);
        }
        ++rounds;
    }

    RunEnd end;
    end.parts << QStringLiteral("rounds: %1").arg(rounds);
    tally.summarize(end);
    if (schedule.overruns() > 0) {
        end.parts << QStringLiteral("rounds longer than the interval: %1").arg(schedule.overruns());
    }
    for (const auto& outlet : outlets) {
        outlet->finish(end);
    }
    // Runs after the outlets' finish, so what they let go of there is committed too; with the
    // store already lost it commits nothing.
    gate.finish();
    if (OutputLost()) {
        end.parts << QStringLiteral("output lost");
    }
    if (gate.lost()) {
        end.parts << QStringLiteral("store lost");
        end.exit = kExitOutput;
    }
    // For example: rounds: 5; address 1: 5 read, 0 failed.
    Print(end.parts.join(QStringLiteral("; ")) + QLatin1Char('\n'), stderr);
    return end.exit;
}

}  // namespace lornit::cli
