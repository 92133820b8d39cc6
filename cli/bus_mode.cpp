#include "cli/bus_mode.h"

#include "cli/bus_publishing.h"
#include "cli/modes.h"
#include "cli/output.h"

#include "device_link/printable.h"
#include "plant/central/central_db.h"
#include "plant/metrics/bus_metrics.h"
#include "plant/modbus/modbus_map.h"
#include "plant/modbus/modbus_server.h"
#include "plant/record/bus_poller.h"
#include "plant/record/journal.h"
#include "plant/record/record_format.h"
#include "plant/serve/http_server.h"
#include "plant/serve/live_page.h"
#include "plant/serve/metrics_routes.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdlib>
#include <map>
#include <optional>

namespace lornit::cli {

namespace {

// Statistics are for logs: hourly unless asked otherwise, never on a
// terminal unless asked for.
std::optional<plant::SteadyClock::duration> StatisticsPeriod(const BusOptions& bus) {
    if (bus.statsSeconds) {
        return *bus.statsSeconds > 0 ? std::optional<plant::SteadyClock::duration>(std::chrono::seconds(*bus.statsSeconds))
                                     : std::nullopt;
    }
    return IsTerminal(stderr) ? std::nullopt : std::optional<plant::SteadyClock::duration>(std::chrono::hours(1));
}

struct DeviceTally {
    long read = 0;
    long failed = 0;
};

// Serves /metrics and writes the textfile, as the options ask; the polling
// thread feeds `metrics` either way (it costs little).
class MetricsOutlets {
public:
    MetricsOutlets(const BusOptions& bus, const plant::LineInfo& line)
        : bus_(bus), line_(line.name),
          metrics_(line, QCoreApplication::applicationVersion().toStdString(), plant::WallClock::now()) {}

    plant::BusMetrics& metrics() { return metrics_; }

    // False, with the reason printed, when the server cannot listen or the
    // textfile cannot be written. `serve` false: another server (the live
    // page's, at the same address) has the route.
    bool start(bool serve) {
        if (serve && !bus_.metricsHost.empty()) {
            plant::HttpServer::Routes routes;
            plant::AddMetricsRoutes(routes, metrics_);
            std::string error;
            server_ = plant::HttpServer::Start(bus_.metricsHost, bus_.metricsPort, std::move(routes), error);
            if (!server_) {
                Print(QStringLiteral("lornit-read: --metrics: %1\n").arg(Printable(QString::fromStdString(error))),
                      stderr);
                return false;
            }
        }
        // Written once now, so that a directory that cannot take it is
        // said before the first round.
        return writeFile(true);
    }

    // After every round.
    void roundEnded() { writeFile(false); }

private:
    bool writeFile(bool first) {
        if (bus_.metricsTextfile.isEmpty()) {
            return true;
        }
        std::string error;
        const bool ok = plant::WriteMetricsFile(QFile::encodeName(bus_.metricsTextfile).toStdString(), line_, metrics_.text(), error);
        if (ok != fileOk_ || (first && !ok)) {
            // Said when it fails and when it works again, not every round.
            Print(ok ? QStringLiteral("lornit-read: the metrics file is written again\n")
                     : QStringLiteral("lornit-read: --metrics-textfile: %1\n")
                           .arg(Printable(QString::fromStdString(error))),
                  stderr);
            fileOk_ = ok;
        }
        return ok;
    }

    const BusOptions& bus_;
    std::string line_;
    plant::BusMetrics metrics_;
    bool fileOk_ = true;
    // Stopped before the metrics it reads go.
    std::unique_ptr<plant::HttpServer> server_;
};

// The session tells `metrics` of every request while it lives.
class RequestCounting {
public:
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

// What one reading gives the outputs, made as it is read.
struct HeldReading {
    plant::ReadingRecord record;
    std::string json;
    std::string text;                            // its lines on standard output
    std::vector<std::string> events;             // its lamp events, as JSON
    std::vector<plant::StoredMessage> messages;  // for the broker, kept in the store with the round
};

// A round's outputs, held while it is read. With a store they leave only
// once the round's transaction is committed, and are dropped when it
// fails: nothing goes out that a restart would not know of. Without one
// each reading leaves as soon as it is read.
struct HeldRound {
    std::vector<HeldReading> readings;
};

}  // namespace

int RunBus(const Options& options, DeviceSession& session) {
    const BusOptions& bus = options.bus;
    const plant::LineInfo line = session.line();
    const std::vector<std::uint8_t> addresses =
        bus.addresses.empty() ? std::vector<std::uint8_t>{options.address} : bus.addresses;
    plant::DeviceTracker tracker(line);
    // Before the first round: a map or a store that cannot be used is a
    // usage error, and the store's series go on in this run.
    std::optional<plant::ChannelMap> channels = LoadChannelMap(options);
    if (!channels) {
        return kExitUsage;
    }
    tracker.setChannelMap(*channels);  // a copy: the page's export has the map too
    const bool mapped = !options.channels.isEmpty();
    // The copy to the centre reads the store on a thread of its own once a
    // round is committed; a centre away or slow never holds up a round. A
    // centre that refuses us is said before the store is touched.
    std::unique_ptr<plant::CentralCopy> central;
    if (!bus.centralUrl.isEmpty()) {
        std::string error;
        central = plant::CentralCopy::Start(
            CentralConfigOf(bus), QFile::encodeName(options.store).toStdString(), line.name,
            [](const std::string& text) {
                Print(QStringLiteral("lornit-read: %1\n").arg(Printable(QString::fromStdString(text))), stderr);
            },
            error);
        if (!central) {
            Print(QStringLiteral("lornit-read: %1\n").arg(Printable(QString::fromStdString(error))), stderr);
            return kExitUsage;
        }
    }
    std::unique_ptr<plant::TotalsStore> store;
    if (!options.store.isEmpty()) {
        store = OpenStore(options, plant::TotalsStore::Mode::Write, &tracker);
        if (!store) {
            return kExitUsage;
        }
        // Readings further apart than two intervals and a margin left a gap.
        store->setCoverGap(std::chrono::milliseconds(2 * *options.intervalMs + 10'000));
    }
    // --metrics and --http at one address: one server with both.
    const bool oneServer = !bus.http.isEmpty() && !bus.metricsHost.empty() && bus.metricsHost == bus.httpHost &&
                           bus.metricsPort == bus.httpPort;
    MetricsOutlets outlets(bus, line);
    if (!outlets.start(!oneServer)) {
        return kExitUsage;
    }
    plant::BusMetrics& metrics = outlets.metrics();
    const RequestCounting counting(session, metrics);
    // The page, like the store, is checked before the first round: a port
    // already taken is a usage error, said on one line.
    std::unique_ptr<plant::LivePage> page;
    std::unique_ptr<plant::HttpServer> http;
    if (!bus.http.isEmpty()) {
        page = std::make_unique<plant::LivePage>(plant::LivePage::Config{
            line, addresses, options.store.isEmpty() ? std::string() : QFile::encodeName(options.store).toStdString(),
            plant::kChartJsPath, mapped ? channels : std::nullopt});
        plant::HttpServer::Routes routes;
        page->addRoutes(routes);
        routes.checkHost = true;
        routes.hostNames = bus.httpHostNames;
        if (oneServer) {
            plant::AddMetricsRoutes(routes, metrics);
        }
        std::string error;
        http = plant::HttpServer::Start(bus.httpHost, bus.httpPort, std::move(routes), error);
        if (!http) {
            Print(UsageMessage(QString::fromStdString(error)), stderr);
            return kExitUsage;
        }
        page->attach(http.get());
        const bool v6 = bus.httpHost.find(':') != std::string::npos;
        Print(QStringLiteral("lornit-read: live page at http://%1:%2/\n")
                  .arg(QString::fromStdString(v6 ? "[" + bus.httpHost + "]" : bus.httpHost))
                  .arg(http->port()),
              stderr);
        if (const QString warning = NetworkReachWarning(bus.httpHost); !warning.isEmpty()) {
            Print(warning, stderr);
        }
    }
    std::unique_ptr<plant::ModbusServer> modbus;
    if (!bus.modbusHost.empty()) {
        std::string error;
        modbus = plant::ModbusServer::Start(bus.modbusHost, bus.modbusPort, error);
        if (!modbus) {
            Print(QStringLiteral("lornit-read: --modbus: %1\n").arg(Printable(QString::fromStdString(error))), stderr);
            return kExitUsage;
        }
        const bool v6 = bus.modbusHost.find(':') != std::string::npos;
        const QString at = QStringLiteral("%1:%2")
                               .arg(QString::fromStdString(v6 ? "[" + bus.modbusHost + "]" : bus.modbusHost))
                               .arg(modbus->port());
        Print(QStringLiteral("lornit-read: Modbus TCP at %1\n").arg(at), stderr);
        if (!plant::IsLoopbackHost(bus.modbusHost)) {
            Print(QStringLiteral("lornit-read: warning: Modbus TCP has no authentication: anyone who reaches %1 "
                                 "reads every device\n")
                      .arg(at),
                  stderr);
        }
    }
    std::unique_ptr<BusPublishing> publishing;
    if (!bus.mqttUrl.isEmpty()) {
        QString error;
        publishing = BusPublishing::Start(bus, line.name, addresses, error);
        if (!publishing) {
            Print(QStringLiteral("lornit-read: %1\n").arg(Printable(error)), stderr);
            return kExitUsage;
        }
    }
    if (store && publishing) {
        publishing->keptInStore();
        // What an earlier run could not deliver goes first, in its order.
        const std::vector<plant::StoredMessage> waiting = store->waiting(line.name);
        if (!waiting.empty()) {
            Print(QStringLiteral("lornit-read: %1 message%2 kept in the store by an earlier run go%3 to the broker "
                                 "first\n")
                      .arg(waiting.size())
                      .arg(waiting.size() == 1 ? QString() : QStringLiteral("s"))
                      .arg(waiting.size() == 1 ? QStringLiteral("es") : QString()),
                  stderr);
        }
        for (const plant::StoredMessage& m : waiting) {
            publishing->send(m);
        }
    }
    bool outputLost = false;
    bool storeLost = false;
    const auto stop = [&] {
        return StopRequested() || outputLost || storeLost || (publishing && publishing->failed());
    };

    plant::BusPoller poller(
        {[&] { return session.open() ? kErrOk : session.link().ErrorCode; },
         [&](std::uint8_t address, CycleKind kind, ReadingSink& sink) {
             return session.readRequests(kind, address, sink);
         },
         [&] { session.close(); }},
        addresses);
    plant::RunJournal journal(
        line, addresses, [](const std::string& text) { Print(QStringLiteral("lornit-read: %1\n").arg(QString::fromStdString(text)), stderr); },
        StatisticsPeriod(bus),
        plant::SteadyClock::now());
    RoundSchedule schedule(std::chrono::milliseconds(*options.intervalMs));
    std::map<std::uint8_t, DeviceTally> tally;
    std::vector<plant::LampEvent> events;
    long rounds = 0;
    // A reading's outputs, once it may leave.
    const auto release = [&](const HeldReading& held) {
        const plant::ReadingRecord& r = held.record;
        metrics.reading(r);
        if (modbus) {
            modbus->reading(r);
        }
        if (page) {
            page->reading(r.address, held.json, r.good());
            for (const std::string& e : held.events) {
                page->lampEvent(e);
            }
        }
        // A line that cannot be written is lost for good: stop.
        if (!Print(QByteArray::fromStdString(held.text))) {
            outputLost = true;
        }
        if (publishing) {
            publishing->describe(r);
            if (store) {
                for (const plant::StoredMessage& m : held.messages) {
                    publishing->send(m);
                }
            } else {
                publishing->publish(r, held.json, held.events);
            }
        }
    };
    // A wall clock that jumps against the steady clock is said once.
    constexpr std::int64_t kClockJumpMs = 60'000;
    bool clockSaid = false;

    if (!options.json && !Print(QByteArray::fromStdString(plant::CsvHeader(mapped)))) {
        outputLost = true;
    }
    schedule.start(std::chrono::steady_clock::now());
    while (!stop() && (!options.count || rounds < *options.count)) {
        // One sleep to the round's slot; a stop signal ends it at once.
        while (!stop() && SteadyClock::now() < schedule.nextStart()) {
            WaitUntil(schedule.nextStart());
        }
        if (stop()) {
            break;
        }
        const auto began = std::chrono::steady_clock::now();
        HeldRound round;
        poller.runRound(
            [&](const plant::DeviceOutcome& d) {
                events.clear();
                HeldReading held{tracker.add(d.address, d.reading, d.countsAt, d.at, events), {}, {}, {}, {}};
                const plant::ReadingRecord& r = held.record;
                journal.reading(r, plant::SteadyClock::now());
                held.json = plant::RecordJson(r);
                held.text = options.json ? held.json + "\n" : plant::CsvRow(r, mapped);
                for (const plant::LampEvent& e : events) {
                    held.events.push_back(plant::EventJson(e, line));
                    if (bus.events) {
                        held.text += held.events.back() + "\n";
                    }
                }
                DeviceTally& t = tally[d.address];
                (r.good() ? t.read : t.failed) += 1;
                if (!store) {
                    release(held);
                    return;
                }
                store->add(r);
                if (publishing) {
                    held.messages = publishing->messages(r, held.json, held.events);
                    for (const plant::StoredMessage& m : held.messages) {
                        store->addMessage(line.name, m);
                    }
                }
                round.readings.push_back(std::move(held));
            },
            stop,
            [&](std::uint8_t address) {
                return tracker.needsIdentity(address) ? CycleKind::Single : CycleKind::Continuous;
            },
            [&](std::int32_t code) {
                metrics.portOpened(code);
                journal.portOpened(code,
                                   code == kErrOk ? std::string() : OpenFailureText(session.link().OpenFailureReason()));
            });
        // The round is one transaction: one sync of the log per round.
        if (store) {
            if (publishing) {
                store->forget(publishing->delivered());
            }
            storeLost = !CommitStore(*store, options);
            if (!storeLost && central) {
                central->committed();
            }
            if (!storeLost) {
                // Sent with the keys they are kept under, in their order.
                const std::vector<plant::StoredMessage>& kept = store->committedMessages();
                std::size_t next = 0;
                for (HeldReading& held : round.readings) {
                    for (plant::StoredMessage& m : held.messages) {
                        if (next < kept.size()) {
                            m = kept[next++];
                        }
                    }
                    release(held);
                }
                if (!clockSaid && std::abs(store->clockDriftMs()) > kClockJumpMs) {
                    clockSaid = true;
                    const std::int64_t s = store->clockDriftMs() / 1000;
                    Print(QStringLiteral("lornit-read: the wall clock has moved %1 s %2 against the steady clock "
                                         "since this run began; readings keep the wall clock's time, and the store "
                                         "deletes no quarter by it (said once)\n")
                              .arg(std::abs(s))
                              .arg(s > 0 ? QStringLiteral("ahead") : QStringLiteral("back")),
                          stderr);
                }
            }
        }
        const auto ended = std::chrono::steady_clock::now();
        journal.roundEnded(ended);
        if (page) {
            page->flush();
        }
        metrics.roundEnded(ended - began);
        if (publishing) {
            metrics.publisher({publishing->queued(), publishing->dropped(), publishing->connected()});
        }
        if (central) {
            metrics.central(central->state());
        }
        outlets.roundEnded();
        if (schedule.roundEnded(began, ended) && schedule.overruns() == 1) {
            Print(QStringLiteral("lornit-read: a round of %1 device%2 took %3 ms, longer than the interval of "
                                 "%4 ms; rounds now follow each other without a pause (said once)\n")
                      .arg(addresses.size())
                      .arg(addresses.size() == 1 ? QString() : QStringLiteral("s"))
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
        // What the broker took at the end need not wait for the next run.
        if (store && !storeLost) {
            store->forget(publishing->delivered());
            storeLost = !CommitStore(*store, options);
        }
    }
    if (OutputLost()) {
        parts << QStringLiteral("output lost");
    }
    if (storeLost) {
        parts << QStringLiteral("store lost");
        exit = kExitOutput;
    }
    Print(parts.join(QStringLiteral("; ")) + QLatin1Char('\n'), stderr);
    return exit;
}

}  // namespace lornit::cli
