// A round over a whole bus with and without publishing: 16 simulated
// devices on one pseudo-terminal at 19200 baud with real-line pacing, read
// by the bus poller through the real link (QSerialPort), each reading
// turned into its rates and JSON, and in every other round published to a
// real mosquitto broker on 127.0.0.1 (QoS 1, retained).
//
// Prints the median round time against the line limit of the same round
// (what the requests and replies need on the wire plus the devices' 3 ms
// turnaround), and the CPU per reading of this process. The simulator runs
// in a child process and the broker in its own, so neither is counted.
// Then the store (--store) alone: the CPU it adds per reading and the time
// of a round's commit, whose one fdatasync of the log dominates it.
//
//   plant_bench [--rounds N]      rounds per mode (default 8)
#include "bench/bench_support.h"
#include "device_link/qt_serial_line.h"
#include "plant/publish/mqtt_publisher.h"
#include "plant/record/bus_poller.h"
#include "plant/record/device_tracker.h"
#include "plant/record/record_format.h"
#include "plant/store/totals_store.h"
#include "simulator/sim_host.h"

#include <QCoreApplication>

#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using lornit::bench::Median;
using lornit::bench::ProcessCpuMs;
using lornit::bench::ThreadCpuMs;
using Clock = std::chrono::steady_clock;
constexpr int kDevices = 16;
constexpr int kBaud = 19200;
constexpr double kTurnaroundMs = 3.0;

// SQLite's syncs, counted by a VFS that wraps the default one and hands
// every call on: what a round costs the disk, without strace or a
// preloaded library. Registered as the default, so the store uses it.
namespace syncs {

long count = 0;
sqlite3_vfs* real = nullptr;
sqlite3_vfs wrapper;
sqlite3_io_methods methods;

struct File {
    sqlite3_file base;  // base.pMethods is `methods`
    sqlite3_file* inner;
};
sqlite3_file* Inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->inner; }

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* file = reinterpret_cast<File*>(f);
    file->inner = reinterpret_cast<sqlite3_file*>(file + 1);
    const int rc = real->xOpen(real, name, file->inner, flags, outFlags);
    file->base.pMethods = file->inner->pMethods != nullptr ? &methods : nullptr;
    return rc;
}

void Register() {
    real = sqlite3_vfs_find(nullptr);
    wrapper = *real;
    wrapper.zName = "lornit-bench-counting";
    wrapper.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    wrapper.xOpen = Open;
    methods.iVersion = 3;
    methods.xClose = [](sqlite3_file* f) { return Inner(f)->pMethods->xClose(Inner(f)); };
    methods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return Inner(f)->pMethods->xRead(Inner(f), b, n, o); };
    methods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        return Inner(f)->pMethods->xWrite(Inner(f), b, n, o);
    };
    methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return Inner(f)->pMethods->xTruncate(Inner(f), n); };
    methods.xSync = [](sqlite3_file* f, int flags) {
        ++count;
        return Inner(f)->pMethods->xSync(Inner(f), flags);
    };
    methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return Inner(f)->pMethods->xFileSize(Inner(f), n); };
    methods.xLock = [](sqlite3_file* f, int l) { return Inner(f)->pMethods->xLock(Inner(f), l); };
    methods.xUnlock = [](sqlite3_file* f, int l) { return Inner(f)->pMethods->xUnlock(Inner(f), l); };
    methods.xCheckReservedLock = [](sqlite3_file* f, int* r) { return Inner(f)->pMethods->xCheckReservedLock(Inner(f), r); };
    methods.xFileControl = [](sqlite3_file* f, int op, void* a) { return Inner(f)->pMethods->xFileControl(Inner(f), op, a); };
    methods.xSectorSize = [](sqlite3_file* f) { return Inner(f)->pMethods->xSectorSize(Inner(f)); };
    methods.xDeviceCharacteristics = [](sqlite3_file* f) { return Inner(f)->pMethods->xDeviceCharacteristics(Inner(f)); };
    methods.xShmMap = [](sqlite3_file* f, int i, int n, int e, void volatile** p) {
        return Inner(f)->pMethods->xShmMap(Inner(f), i, n, e, p);
    };
    methods.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return Inner(f)->pMethods->xShmLock(Inner(f), o, n, fl); };
    methods.xShmBarrier = [](sqlite3_file* f) { Inner(f)->pMethods->xShmBarrier(Inner(f)); };
    methods.xShmUnmap = [](sqlite3_file* f, int d) { return Inner(f)->pMethods->xShmUnmap(Inner(f), d); };
    methods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return Inner(f)->pMethods->xFetch(Inner(f), o, n, p); };
    methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return Inner(f)->pMethods->xUnfetch(Inner(f), o, p); };
    sqlite3_vfs_register(&wrapper, 1);
}

}  // namespace syncs

int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

pid_t StartBroker(int port) {
    const std::string conf = "/tmp/lornit-plant-bench-" + std::to_string(getpid()) + ".conf";
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                        << (geteuid() == 0 ? "user root\n" : "");
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        freopen("/dev/null", "w", stderr);
        execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return pid;
}

// Hands the cycle's reports on and adds up the bytes of every successful
// exchange, for the line limit.
class WireCount final : public lornit::ReadingSink {
public:
    WireCount(const Tmod07& link, lornit::ReadingSink& inner) : link_(link), inner_(inner) {}
    void requestEnded(lornit::Request r, std::int32_t code) override {
        if (code == kErrOk) {
            bytes += static_cast<std::size_t>(link_.TxFrame[5]) + 7 + link_.RxFrame[5] + 7;
            ++requests;
        }
        inner_.requestEnded(r, code);
    }
    void counts(const std::array<std::uint32_t, lornit::kChannels>& v) override { inner_.counts(v); }
    void replyLength(lornit::Request r, int delivered, int asked) override { inner_.replyLength(r, delivered, asked); }
    void lamp(int number, bool on) override { inner_.lamp(number, on); }
    std::size_t bytes = 0;
    int requests = 0;

private:
    const Tmod07& link_;
    lornit::ReadingSink& inner_;
};

struct Round {
    double wallMs = 0;
    double lineLimitMs = 0;
    double cpuPerReadingMs = 0;
    int good = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = lornit::bench::IntOption(argc, argv, "--rounds", 8, 1);
    pid_t simulator = -1;
    // Before any thread of this process.
    const std::string path = lornit::bench::StartSimulator(kDevices, kBaud, kTurnaroundMs, simulator);
    const int port = FreePort();
    const pid_t broker = StartBroker(port);
    QCoreApplication app(argc, argv);

    Tmod07 link(std::make_unique<lornit::QtSerialLine>());
    link.Init();
    link.SetPortMap({{1, path}});
    std::size_t bytes = 0;
    int requests = 0;
    lornit::plant::BusLine line = lornit::plant::BusLine::Direct(link, 1, kBaud);
    line.read = [&](std::uint8_t address, lornit::CycleKind kind, lornit::ReadingSink& sink) {
        WireCount counter(link, sink);
        const auto code = lornit::RunReadRequests(link, kind, [address] { return address; }, counter);
        bytes += counter.bytes;
        requests += counter.requests;
        return code;
    };
    std::vector<std::uint8_t> addresses;
    for (int a = 1; a <= kDevices; ++a) {
        addresses.push_back(static_cast<std::uint8_t>(a));
    }
    lornit::plant::BusPoller poller(line, addresses);
    lornit::plant::DeviceTracker tracker({"bench", path, kBaud});

    lornit::plant::PublisherOptions o;
    o.broker = {"127.0.0.1", port, false};
    o.clientId = "lornit-plant-bench";
    o.availabilityTopic = "bench/availability";
    o.droppedTopic = "bench/dropped";
    lornit::plant::MqttPublisher publisher(o);
    for (int i = 0; i < 100 && !publisher.connected(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!publisher.connected()) {
        std::fprintf(stderr, "plant_bench: no broker on 127.0.0.1:%d (is mosquitto installed?)\n", port);
        return 1;
    }

    std::vector<Round> plain, published;
    std::vector<lornit::plant::LampEvent> events;
    for (int r = 0; r < 2 * rounds + 1; ++r) {
        const bool publish = r % 2 == 1;
        Round round;
        bytes = 0;
        requests = 0;
        const double cpu0 = ProcessCpuMs();
        const auto t0 = Clock::now();
        poller.runRound([&](const lornit::plant::DeviceOutcome& d) {
            events.clear();
            const auto reading = tracker.add(d.address, d.reading, d.countsAt, d.at, events);
            const std::string json = lornit::plant::RecordJson(reading);
            if (publish) {
                publisher.publish("bench/" + std::to_string(d.address) + "/state", json, true);
            }
            round.good += reading.good() ? 1 : 0;
        });
        round.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (publish) {
            publisher.flush(std::chrono::seconds(5));  // the publisher's work for this round counts too
        }
        round.cpuPerReadingMs = (ProcessCpuMs() - cpu0) / kDevices;
        round.lineLimitMs = static_cast<double>(bytes) * 10'000.0 / kBaud + requests * kTurnaroundMs;
        if (r == 0) {
            continue;  // warm-up: rates have no base yet, first connection
        }
        (publish ? published : plain).push_back(round);
    }

    auto report = [](const char* name, const std::vector<Round>& rs) {
        std::vector<double> wall, limit, cpu;
        int good = 0;
        for (const Round& r : rs) {
            wall.push_back(r.wallMs);
            limit.push_back(r.lineLimitMs);
            cpu.push_back(r.cpuPerReadingMs);
            good += r.good;
        }
        std::printf("%-22s %8.1f %10.1f %7.4f %10.3f %6d/%d\n", name, Median(wall), Median(limit),
                    Median(wall) / Median(limit), Median(cpu), good, static_cast<int>(rs.size()) * kDevices);
        return std::pair{Median(wall), Median(cpu)};
    };
    std::printf("%d devices at %d baud, %d rounds per mode, medians\n", kDevices, kBaud, rounds);
    std::printf("%-22s %8s %10s %7s %10s %s\n", "mode", "round ms", "line limit", "ratio", "CPU ms/rdg", "good");
    const auto [wallPlain, cpuPlain] = report("without publishing", plain);
    const auto [wallPub, cpuPub] = report("publishing (QoS 1)", published);
    std::printf("publishing adds %.2f %% to the round time and %.3f ms CPU per reading; dropped %llu\n",
                (wallPub / wallPlain - 1.0) * 100.0, cpuPub - cpuPlain,
                static_cast<unsigned long long>(publisher.dropped()));

    // The publishing alone, at a reading every 2 ms so that each one wakes
    // the publisher as in a real round: the CPU of the publisher's thread
    // (and libmosquitto's work in it) plus the caller's JSON and queueing,
    // without the main thread's sleeps.
    constexpr int kAlone = 2000;
    lornit::plant::ReadingRecord sample;
    sample.line = tracker.line();
    sample.reading.countsRead = sample.reading.statusRead = sample.reading.limitsRead = true;
    sample.rateIntervalS = 1.4;
    for (auto& rate : sample.rates) {
        rate = 1234.567;
    }
    double callerMs = 0;
    const double process0 = ProcessCpuMs();
    const double main0 = ThreadCpuMs();
    for (int i = 0; i < kAlone; ++i) {
        const double c0 = ThreadCpuMs();
        sample.address = static_cast<std::uint8_t>(1 + i % kDevices);
        sample.seq = static_cast<std::uint64_t>(i);
        sample.at = lornit::plant::WallClock::now();
        publisher.publish("bench/" + std::to_string(sample.address) + "/state",
                          lornit::plant::RecordJson(sample), true);
        callerMs += ThreadCpuMs() - c0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    publisher.flush(std::chrono::seconds(10));
    const double others = (ProcessCpuMs() - process0) - (ThreadCpuMs() - main0);
    std::printf("publishing alone: %.3f ms CPU per reading (JSON and queueing %.3f, publisher thread %.3f)\n",
                (callerMs + others) / kAlone, callerMs / kAlone, others / kAlone);

    // The store alone: rounds of 16 readings whose counts rise, each round
    // one transaction on a file in /tmp (a real disk file system there is
    // what the figures are for).
    {
        const std::string file = "/tmp/lornit-plant-bench-" + std::to_string(getpid()) + ".db";
        syncs::Register();
        std::string error;
        auto store = lornit::plant::TotalsStore::Open(file, lornit::plant::TotalsStore::Mode::Write, error);
        if (!store) {
            std::fprintf(stderr, "plant_bench: cannot open %s: %s\n", file.c_str(), error.c_str());
            return 1;
        }
        lornit::plant::DeviceTracker storeTracker({"bench", path, kBaud});
        constexpr int kStoreRounds = 2000;  // enough for the log to be checkpointed
        double withStore = 0;
        double trackerOnly = 0;
        std::vector<double> commitMs;
        sample.reading.result = kErrOk;
        // The rounds as a bus run without a store makes them sync nothing
        // of SQLite's; with it, each commit's syncs.
        const long syncsBefore = syncs::count;
        long mostInARound = 0;
        for (int r = 0; r < kStoreRounds; ++r) {
            const double c0 = ThreadCpuMs();
            for (int a = 1; a <= kDevices; ++a) {
                lornit::Reading reading = sample.reading;
                for (std::size_t c = 0; c < lornit::kChannels; ++c) {
                    reading.counts[c] = static_cast<std::uint32_t>(r * (c + 1) * 1000 + a);
                }
                const double t0 = ThreadCpuMs();
                const auto rec = storeTracker.add(static_cast<std::uint8_t>(a), reading, Clock::now(),
                                                  lornit::plant::WallClock::now(), events);
                trackerOnly += ThreadCpuMs() - t0;
                store->add(rec);
            }
            const auto w0 = Clock::now();
            const long roundSyncs = syncs::count;
            if (!store->commit(error)) {
                std::fprintf(stderr, "plant_bench: commit: %s\n", error.c_str());
                return 1;
            }
            mostInARound = std::max(mostInARound, syncs::count - roundSyncs);
            commitMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - w0).count());
            withStore += ThreadCpuMs() - c0;
        }
        const double perReading = (withStore - trackerOnly) / (kStoreRounds * kDevices);
        std::printf("store: %.3f ms CPU per reading (goal < 0.3), commit of a round of %d: median %.2f ms wall "
                    "(one fdatasync of the log per round)\n",
                    perReading, kDevices, Median(commitMs));
        std::printf("store: SQLite syncs per round %.3f (%ld in %d rounds, at most %ld in one round: those of a "
                    "checkpoint); without the store 0 (goal: about 1 per round)\n",
                    static_cast<double>(syncs::count - syncsBefore) / kStoreRounds, syncs::count - syncsBefore,
                    kStoreRounds, mostInARound);
        store.reset();
        for (const char* end : {"", "-wal", "-shm"}) {
            std::remove((file + end).c_str());
        }
    }

    publisher.stop();
    kill(broker, SIGTERM);
    kill(simulator, SIGKILL);
    waitpid(broker, nullptr, 0);
    waitpid(simulator, nullptr, 0);
    return 0;
}
