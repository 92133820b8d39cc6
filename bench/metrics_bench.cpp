// The metrics of a bus of 16 devices: what one scrape costs, and whether
// scrapes slow the polling down.
//
// First the text alone (BusMetrics::text, the polling thread's lock held
// meanwhile) and a whole scrape over 127.0.0.1, whose CPU is the process's
// less the scraping thread's: the server's thread, what a scraper costs
// lornit-read (goal < 1 ms). Then rounds over 16 simulated devices on a
// pseudo-terminal at 19200 baud with real-line pacing, read through the
// real link, every request and reading fed to the metrics as lornit-read
// feeds them: without scrapes, scraped every second, and scraped as fast as
// a client can (the worst a misconfigured scraper does). The simulator runs
// in a child process, so its work is not counted.
//
//   metrics_bench [--rounds N]      rounds per mode (default 6)
#include "bench/bench_support.h"
#include "device_link/qt_serial_line.h"
#include "plant/metrics/bus_metrics.h"
#include "plant/record/bus_poller.h"
#include "plant/record/device_tracker.h"
#include "plant/serve/http_server.h"
#include "plant/serve/metrics_routes.h"

#include <QCoreApplication>

#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using lornit::bench::Median;
using lornit::bench::ProcessCpuMs;
using lornit::bench::ThreadCpuMs;
using Clock = std::chrono::steady_clock;
constexpr int kDevices = 16;
constexpr int kBaud = 19200;

// One GET /metrics over HTTP/1.0; the bytes received, 0 when it failed.
std::size_t Scrape(std::uint16_t port) {
    const int s = lornit::bench::ConnectLoopback(port);
    if (s < 0) {
        return 0;
    }
    const char request[] = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    [[maybe_unused]] const ssize_t sent = ::send(s, request, sizeof request - 1, MSG_NOSIGNAL);
    std::size_t got = 0;
    char buf[16384];
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) {
        got += static_cast<std::size_t>(n);
    }
    ::close(s);
    return got;
}

// Hands the cycle's reports on and tells the metrics of every request, as
// lornit-read's session does.
class Counted final : public lornit::ReadingSink {
public:
    Counted(const Tmod07& link, lornit::plant::BusMetrics& metrics, lornit::ReadingSink& inner)
        : link_(link), metrics_(metrics), inner_(inner) {}
    void requestStarted(lornit::Request r, std::uint8_t address) override { inner_.requestStarted(r, address); }
    void requestEnded(lornit::Request r, std::int32_t code) override {
        metrics_.request(code, link_.Attempts);
        inner_.requestEnded(r, code);
    }
    void deviceId(const QString& text) override { inner_.deviceId(text); }
    void softwareVersion(const QString& text) override { inner_.softwareVersion(text); }
    void counts(const std::array<std::uint32_t, lornit::kChannels>& v) override { inner_.counts(v); }
    void replyLength(lornit::Request r, int delivered, int asked) override { inner_.replyLength(r, delivered, asked); }
    void lamp(int number, bool on) override { inner_.lamp(number, on); }

private:
    const Tmod07& link_;
    lornit::plant::BusMetrics& metrics_;
    lornit::ReadingSink& inner_;
};

// /metrics on a port of 127.0.0.1 the system picks; nothing (said) when it
// cannot listen.
std::unique_ptr<lornit::plant::HttpServer> ServeMetrics(const lornit::plant::BusMetrics& metrics) {
    lornit::plant::HttpServer::Routes routes;
    lornit::plant::AddMetricsRoutes(routes, metrics);
    std::string error;
    auto server = lornit::plant::HttpServer::Start("127.0.0.1", 0, std::move(routes), error);
    if (!server) {
        std::fprintf(stderr, "metrics_bench: %s\n", error.c_str());
    }
    return server;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = lornit::bench::IntOption(argc, argv, "--rounds", 6, 1);
    pid_t simulator = -1;
    // Before any thread of this process.
    const std::string path = lornit::bench::StartSimulator(kDevices, kBaud, 3.0, simulator);
    QCoreApplication app(argc, argv);

    const lornit::plant::LineInfo line{"bench", path, kBaud};
    std::vector<lornit::plant::LampEvent> events;

    // --- One scrape ----------------------------------------------------------
    {
        lornit::plant::BusMetrics metrics(line, "bench", lornit::plant::WallClock::now());
        lornit::plant::DeviceTracker tracker(line);
        auto at = Clock::now();
        for (int r = 0; r < 3; ++r) {
            at += std::chrono::seconds(1);
            for (int a = 1; a <= kDevices; ++a) {
                lornit::Reading reading;
                reading.countsRead = reading.statusRead = reading.limitsRead = true;
                reading.idRead = reading.versionRead = true;
                reading.id = QStringLiteral("ЛОРНИТ-16 зав. № %1").arg(a);
                reading.version = QStringLiteral("ПО вер. 2.07");
                for (std::size_t c = 0; c < lornit::kChannels; ++c) {
                    reading.counts[c] = static_cast<std::uint32_t>(4'000'000'000u + r * 12'345'678u * (c + 1));
                }
                auto record = tracker.add(static_cast<std::uint8_t>(a), reading, at, lornit::plant::WallClock::now(),
                                          events);
                for (std::size_t c = 0; c < lornit::kChannels; ++c) {
                    record.channels[c].name = "Hall 2 \"cold\" water, line " + std::to_string(c + 1);
                }
                metrics.reading(record);
            }
            metrics.roundEnded(std::chrono::milliseconds(1500));
        }
        for (int i = 0; i < 64 * 3; ++i) {
            metrics.request(i % 17 == 0 ? kErrNoReply : kErrOk, i % 17 == 0 ? 5 : 1);
        }
        metrics.publisher({3, 0, true});

        constexpr int kTexts = 2000;
        std::vector<double> textMs;
        std::size_t bytes = 0;
        for (int i = 0; i < kTexts; ++i) {
            const double c0 = ThreadCpuMs();
            bytes = metrics.text().size();
            textMs.push_back(ThreadCpuMs() - c0);
        }

        const auto server = ServeMetrics(metrics);
        if (!server) {
            return 1;
        }
        constexpr int kScrapes = 500;
        Scrape(server->port());  // warm-up
        const double process0 = ProcessCpuMs();
        const double client0 = ThreadCpuMs();
        const auto wall0 = Clock::now();
        for (int i = 0; i < kScrapes; ++i) {
            if (Scrape(server->port()) < bytes) {
                std::fprintf(stderr, "metrics_bench: a scrape came back short\n");
                return 1;
            }
        }
        const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - wall0).count();
        const double serverMs = (ProcessCpuMs() - process0) - (ThreadCpuMs() - client0);
        std::printf("%d devices, %zu bytes of metrics\n", kDevices, bytes);
        std::printf("text alone: median %.3f ms CPU\n", Median(textMs));
        std::printf("one scrape over 127.0.0.1: %.3f ms CPU in lornit-read's server thread (goal < 1 ms), "
                    "%.3f ms wall\n",
                    serverMs / kScrapes, wallMs / kScrapes);
    }

    // --- Polling while scraped -----------------------------------------------
    Tmod07 link(std::make_unique<lornit::QtSerialLine>());
    link.Init();
    link.SetPortMap({{1, path}});
    lornit::plant::BusMetrics metrics(line, "bench", lornit::plant::WallClock::now());
    lornit::plant::BusLine busLine = lornit::plant::BusLine::Direct(link, 1, kBaud);
    busLine.read = [&](std::uint8_t address, lornit::CycleKind kind, lornit::ReadingSink& sink) {
        Counted counted(link, metrics, sink);
        return lornit::RunReadRequests(link, kind, [address] { return address; }, counted);
    };
    std::vector<std::uint8_t> addresses;
    for (int a = 1; a <= kDevices; ++a) {
        addresses.push_back(static_cast<std::uint8_t>(a));
    }
    lornit::plant::BusPoller poller(busLine, addresses);
    lornit::plant::DeviceTracker tracker(line);

    const auto server = ServeMetrics(metrics);
    if (!server) {
        return 1;
    }

    struct Mode {
        const char* name;
        std::chrono::milliseconds every;  // 0: no scrapes
    };
    const Mode modes[] = {{"not scraped", std::chrono::milliseconds(0)},
                          {"scraped every second", std::chrono::milliseconds(1000)},
                          {"scraped back to back", std::chrono::milliseconds(1)}};
    std::printf("%d devices at %d baud, %d rounds per mode, medians\n", kDevices, kBaud, rounds);
    std::printf("%-24s %9s %12s %9s %6s\n", "mode", "round ms", "CPU ms/round", "scrapes", "good");
    double first = 0;
    for (const Mode& mode : modes) {
        std::atomic<bool> scraping{mode.every.count() > 0};
        std::atomic<long> scrapes{0};
        std::thread scraper([&] {
            while (scraping) {
                if (Scrape(server->port()) > 0) {
                    ++scrapes;
                }
                std::this_thread::sleep_for(mode.every);
            }
        });
        const lornit::bench::RoundFigures f = lornit::bench::TimeRounds(
            poller, rounds,
            [&](const lornit::plant::DeviceOutcome& d) {
                events.clear();
                const auto record = tracker.add(d.address, d.reading, d.countsAt, d.at, events);
                metrics.reading(record);
                return record.good();
            },
            [&](Clock::duration took) { metrics.roundEnded(took); });
        scraping = false;
        scraper.join();
        lornit::bench::PrintRoundFigures(mode.name, f, scrapes.load(), rounds * kDevices, first, "not scraped");
    }

    kill(simulator, SIGKILL);
    waitpid(simulator, nullptr, 0);
    return 0;
}
