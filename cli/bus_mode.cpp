#include "bus_mode.h"

#include "bus_publishing.h"
#include "formats.h"
#include "modes.h"
#include "output.h"

#include <bus_poller.h>
#include <plant_json.h>

#include <QStringList>

#include <map>
#include <thread>

namespace lornit::cli {

namespace {

using plant::DeviceReading;
using plant::LampEvent;

QString BusCsvHeader() {
    // The single-device columns with the address after the time stamp,
    // the sequence number, and the rates at the end.
    QString header = CsvHeader();
    header.chop(1);
    header.insert(header.indexOf(QLatin1Char(',')), QStringLiteral(",address,seq"));
    for (int c = 1; c <= kChannels; ++c) {
        header += QStringLiteral(",rate_%1").arg(c);
    }
    return header + QLatin1Char('\n');
}

QString BusCsvRow(const DeviceReading& r, const std::string& stamp) {
    QString row = CsvRow(stamp + "," + std::to_string(r.address) + "," + std::to_string(r.sequence), r.reading);
    row.chop(1);
    for (const auto& rate : r.rates) {
        row += QLatin1Char(',');
        if (rate) {
            row += QString::number(*rate, 'f', 3);
        }
    }
    return row + QLatin1Char('\n');
}

struct DeviceTally {
    long read = 0;
    long failed = 0;
};


}  // namespace

int RunBus(const Options& options, DeviceSession& session) {
    const BusOptions& bus = options.bus;
    const std::string port = session.portName();
    std::unique_ptr<BusPublishing> publishing;
    if (!bus.mqttUrl.isEmpty()) {
        QString error;
        publishing = BusPublishing::Start(bus, port, error);
        if (!publishing) {
            Print(QStringLiteral("lornit-read: %1\n").arg(Printable(error)), stderr);
            return kExitUsage;
        }
    }
    bool outputLost = false;
    const auto stop = [&] { return StopRequested != 0 || outputLost || (publishing && publishing->failed()); };

    plant::BusPoller poller(
        {[&] { return session.open() ? kErrOk : session.link().ErrorCode; },
         [&](std::uint8_t address, ReadingSink& sink) {
             return session.readRequests(CycleKind::Continuous, address, sink);
         },
         [&] { session.close(); }},
        bus.addresses);
    plant::DeviceTracker tracker;
    plant::RoundSchedule schedule(std::chrono::milliseconds(*options.intervalMs));
    std::map<std::uint8_t, DeviceTally> tally;
    std::vector<LampEvent> events;
    long rounds = 0;

    if (!options.json && !Print(BusCsvHeader())) {
        outputLost = true;
    }
    schedule.start(std::chrono::steady_clock::now());
    while (!stop() && (!options.count || rounds < *options.count)) {
        WaitUntil(schedule.nextStart(), stop);
        if (stop()) {
            break;
        }
        const auto began = std::chrono::steady_clock::now();
        poller.runRound(
            [&](const plant::DeviceOutcome& d) {
                events.clear();
                const DeviceReading r = tracker.add(d.address, d.reading, d.countsAt, d.at, events);
                const std::string json = plant::ReadingJson(r, port);
                // A line that cannot be written is lost for good: stop, as
                // polling does.
                bool written = options.json ? Print(QByteArray::fromStdString(json + "\n"))
                                            : Print(BusCsvRow(r, plant::IsoTimestamp(r.at)));
                std::vector<std::string> eventJson;
                for (const LampEvent& e : events) {
                    eventJson.push_back(plant::EventJson(e, port));
                    if (bus.events) {
                        written = Print(QByteArray::fromStdString(eventJson.back() + "\n")) && written;
                    }
                }
                if (!written) {
                    outputLost = true;
                }
                if (publishing) {
                    publishing->publish(r.address, json, eventJson);
                }
                DeviceTally& t = tally[d.address];
                (r.good() ? t.read : t.failed) += 1;
            },
            stop);
        const auto ended = std::chrono::steady_clock::now();
        if (schedule.roundEnded(began, ended) && schedule.overruns() == 1) {
            Print(QStringLiteral("lornit-read: a round of %1 devices took %2 ms, longer than the interval of "
                                 "%3 ms; rounds now follow each other without a pause (said once)\n")
                      .arg(bus.addresses.size())
                      .arg(std::chrono::duration_cast<std::chrono::milliseconds>(ended - began).count())
                      .arg(*options.intervalMs),
                  stderr);
        }
        ++rounds;
    }

    QStringList parts{QStringLiteral("rounds: %1").arg(rounds)};
    long failed = 0;
    for (const auto& [address, t] : tally) {
        parts << QStringLiteral("address %1: %2 read, %3 failed").arg(address).arg(t.read).arg(t.failed);
        failed += t.failed;
    }
    if (schedule.overruns() > 0) {
        parts << QStringLiteral("rounds longer than the interval: %1").arg(schedule.overruns());
    }
    int exit = failed > 0 ? kExitDevice : kExitOk;
    if (publishing) {
        QString summary;
        if (!publishing->finish(summary)) {
            exit = kExitBroker;
        }
        parts << summary;
    }
    if (OutputLost()) {
        parts << QStringLiteral("output lost");
    }
    Print(parts.join(QStringLiteral("; ")) + QLatin1Char('\n'), stderr);
    return exit;
}

}  // namespace lornit::cli
