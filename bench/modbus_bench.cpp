// The Modbus TCP server of a bus of 16 devices: what one request costs, and
// whether a client reading everything slows the polling down.
//
// First requests alone: a client on this thread asks for 125 registers of
// one unit at a time over 127.0.0.1, request after reply; the server's CPU
// is the process's less the client thread's (goal < 0.2 ms a request). Then
// rounds over 16 simulated devices on a pseudo-terminal at 19200 baud with
// real-line pacing, read through the real link, every record fed to the
// server as lornit-read feeds it: without a client, and with a client that
// reads every register and bit of all 16 units every 100 ms. The simulator
// runs in a child process, so its work is not counted.
//
//   modbus_bench [--rounds N] [--requests N]   (defaults 6 and 20000)
#include "bench/bench_support.h"
#include "device_link/qt_serial_line.h"
#include "plant/modbus/modbus_map.h"
#include "plant/modbus/modbus_server.h"
#include "plant/record/bus_poller.h"
#include "plant/record/device_tracker.h"
#include "tests/support/modbus_client.h"  // the request frame the tests build

#include <QCoreApplication>

#include <netinet/tcp.h>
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

// Without Nagle's delay, as a SCADA client asks: a request waits for no
// acknowledgement of the one before.
int Connect(std::uint16_t port) {
    const int s = lornit::bench::ConnectLoopback(port);
    const int one = 1;
    if (s >= 0) {
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return s;
}

// One request and its whole reply; false when it failed or was an exception.
bool Ask(int s, std::uint16_t tid, std::uint8_t unit, std::uint8_t function, std::uint16_t first,
         std::uint16_t quantity) {
    const std::vector<std::uint8_t> request = planttest::RawClient::Request(tid, unit, function, first, quantity);
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    std::uint8_t reply[300];
    std::size_t got = 0;
    while (got < 6 || got < 6u + (reply[4] << 8 | reply[5])) {
        const ssize_t n = ::recv(s, reply + got, sizeof reply - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return (reply[7] & 0x80) == 0;
}

// Every register and bit of units 1..16: 4 register requests and one of
// bits each.
bool ReadAll(int s, std::uint16_t& tid) {
    namespace reg = lornit::plant::modbus_reg;
    for (std::uint8_t u = 1; u <= kDevices; ++u) {
        for (std::uint16_t first = 0; first < reg::kCount; first += 125) {
            const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(125, reg::kCount - first));
            if (!Ask(s, ++tid, u, 4, first, n)) {
                return false;
            }
        }
        if (!Ask(s, ++tid, u, 2, 0, lornit::plant::modbus_bit::kCount)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = lornit::bench::IntOption(argc, argv, "--rounds", 6, 1);
    const int requests = lornit::bench::IntOption(argc, argv, "--requests", 20000, 100);
    pid_t simulator = -1;
    // Before any thread of this process.
    const std::string path = lornit::bench::StartSimulator(kDevices, kBaud, 3.0, simulator);
    QCoreApplication app(argc, argv);

    const lornit::plant::LineInfo line{"bench", path, kBaud};
    std::vector<lornit::plant::LampEvent> events;
    std::string error;
    const auto server = lornit::plant::ModbusServer::Start("127.0.0.1", 0, error);
    if (!server) {
        std::fprintf(stderr, "modbus_bench: %s\n", error.c_str());
        return 1;
    }

    // --- Requests alone ------------------------------------------------------
    {
        lornit::plant::DeviceTracker tracker(line);
        const auto at = Clock::now();
        for (int a = 1; a <= kDevices; ++a) {
            lornit::Reading reading;
            reading.countsRead = reading.statusRead = reading.limitsRead = true;
            reading.idRead = reading.versionRead = true;
            reading.id = QStringLiteral("ЛОРНИТ-16 зав. № %1").arg(a);
            reading.version = QStringLiteral("ПО вер. 2.07");
            server->reading(
                tracker.add(static_cast<std::uint8_t>(a), reading, at, lornit::plant::WallClock::now(), events));
        }
        const int s = Connect(server->port());
        std::uint16_t tid = 0;
        if (s < 0 || !Ask(s, ++tid, 1, 4, 0, 125)) {
            std::fprintf(stderr, "modbus_bench: the server does not answer\n");
            return 1;
        }
        const double process0 = ProcessCpuMs();
        const double client0 = ThreadCpuMs();
        const auto wall0 = Clock::now();
        for (int i = 0; i < requests; ++i) {
            if (!Ask(s, ++tid, static_cast<std::uint8_t>(1 + i % kDevices), 4, 0, 125)) {
                std::fprintf(stderr, "modbus_bench: a request failed\n");
                return 1;
            }
        }
        const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - wall0).count();
        const double serverMs = (ProcessCpuMs() - process0) - (ThreadCpuMs() - client0);
        ::close(s);
        std::printf(
            "one request of 125 registers over 127.0.0.1: %.4f ms CPU in the server thread (goal < 0.2 ms), "
            "%.4f ms wall, %d requests\n",
            serverMs / requests, wallMs / requests, requests);
        // What the polling thread pays per record: the image and its hand-over.
        lornit::Reading reading;
        reading.countsRead = reading.statusRead = reading.limitsRead = true;
        auto record = tracker.add(1, reading, at + std::chrono::seconds(1), lornit::plant::WallClock::now(), events);
        constexpr int kFeeds = 20000;
        const double feed0 = ThreadCpuMs();
        for (int i = 0; i < kFeeds; ++i) {
            record.seq += 1;
            server->reading(record);
        }
        std::printf("one record handed to the server: %.4f ms CPU on the polling thread\n",
                    (ThreadCpuMs() - feed0) / kFeeds);
    }

    // --- Polling while read --------------------------------------------------
    Tmod07 link(std::make_unique<lornit::QtSerialLine>());
    link.Init();
    link.SetPortMap({{1, path}});
    lornit::plant::BusLine busLine = lornit::plant::BusLine::Direct(link, 1, kBaud);
    std::vector<std::uint8_t> addresses;
    for (int a = 1; a <= kDevices; ++a) {
        addresses.push_back(static_cast<std::uint8_t>(a));
    }
    lornit::plant::BusPoller poller(busLine, addresses);
    lornit::plant::DeviceTracker tracker(line);

    struct Mode {
        const char* name;
        bool reading;
    };
    const Mode modes[] = {{"no client", false}, {"all read every 100 ms", true}};
    std::printf("%d devices at %d baud, %d rounds per mode, medians\n", kDevices, kBaud, rounds);
    std::printf("%-24s %9s %12s %9s %6s\n", "mode", "round ms", "CPU ms/round", "sweeps", "good");
    double first = 0;
    for (const Mode& mode : modes) {
        std::atomic<bool> running{mode.reading};
        std::atomic<long> sweeps{0};
        std::thread client([&] {
            const int s = running ? Connect(server->port()) : -1;
            std::uint16_t tid = 0;
            while (running && s >= 0) {
                if (ReadAll(s, tid)) {
                    ++sweeps;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (s >= 0) {
                ::close(s);
            }
        });
        const lornit::bench::RoundFigures f = lornit::bench::TimeRounds(
            poller, rounds,
            [&](const lornit::plant::DeviceOutcome& d) {
                events.clear();
                const auto record = tracker.add(d.address, d.reading, d.countsAt, d.at, events);
                server->reading(record);
                return record.good();
            },
            [](Clock::duration) {});
        running = false;
        client.join();
        lornit::bench::PrintRoundFigures(mode.name, f, sweeps.load(), rounds * kDevices, first, "no client");
    }

    kill(simulator, SIGKILL);
    waitpid(simulator, nullptr, 0);
    return 0;
}
