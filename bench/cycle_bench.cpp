// Read-cycle timing of the real link (Tmod07 over QSerialPort) against the
// simulated device on a pseudo-terminal that keeps real-line pacing: a reply
// starts after the request's own wire time plus the device's turnaround, and
// every byte takes 10 bit times.
//
// For each speed and each of the two cycles the window runs (single read:
// 5 requests; continuous: 4 requests) it times many complete cycles, port
// open and close included, and compares the median with what the line itself
// needs for the same bytes. The same cycles also run with a receive that
// polls at fixed intervals (a one-byte read waiting about 2 ms, then a 10 ms
// pause whenever nothing came), interleaved cycle by cycle with the
// event-driven one so that both see the same machine load.
//
// Not a test: it prints figures, and exits non-zero only when cycles fail
// outright. Run it through scripts/bench.sh.
#include "bench/bench_support.h"
#include "device_link/Umod07.h"
#include "device_link/forwarding_line.h"
#include "device_link/qt_serial_line.h"
#include "device_link/read_cycle.h"
#include "simulator/sim_host.h"

#include <QCoreApplication>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kAddress = 1;
constexpr std::uint8_t kPort = 1;

// The fixed-poll receive the event-driven one is measured against: every
// poll is a one-byte read that completes on arrival or after about 2 ms,
// followed by a 10 ms pause when it brought nothing; the per-byte budget is
// a whole number of such polls.
class FixedPollLine final : public lornit::ForwardingLine {
public:
    static constexpr int kReadWaitMs = 2;
    static constexpr int kPauseMs = 10;

    FixedPollLine() : ForwardingLine(std::make_unique<lornit::QtSerialLine>()) {}

    bool readByte(std::uint8_t& out, int budgetMs) override {
        const int polls = std::max(1, budgetMs / kPollMs);
        for (int i = 0; i < polls; ++i) {
            if (inner().readByte(out, kReadWaitMs)) {
                return true;
            }
            inner().pause(kPauseMs);
        }
        return false;
    }
};

struct Cycle {
    double wallMs = 0;
    double cpuMs = 0;         // this thread only: the link's own work
    double portMs = 0;        // OpenPort and ClosePort together
    double portCpuMs = 0;     // their CPU time
    std::size_t wireBytes = 0;  // requests and replies, as exchanged
    bool ok = false;
};

// CPU time of the calling thread (user and system): the link runs on this
// thread alone. The thread clock is exact; getrusage's per-thread figures
// move in scheduler ticks, too coarse for one cycle.
using lornit::bench::ProcessCpuMs;
using lornit::bench::ThreadCpuMs;

// One cycle as the window runs it: open, the requests in order (stopping at
// the first failed data request), close.
Cycle runCycle(Tmod07& link, std::int32_t baud, lornit::CycleKind kind) {
    Cycle c;
    const double cpu0 = ThreadCpuMs();
    const auto t0 = Clock::now();
    link.OpenPort(kPort, baud);
    const auto opened = Clock::now();
    const double cpuOpened = ThreadCpuMs();
    if (link.ErrorCode != kErrOk) {
        return c;
    }
    // Counts the bytes each successful exchange put on the wire.
    class WireBytes final : public lornit::ReadingSink {
    public:
        explicit WireBytes(const Tmod07& link) : link_(link) {}
        void requestEnded(lornit::Request, std::int32_t code) override {
            if (code == kErrOk) {
                bytes += static_cast<std::size_t>(link_.TxFrame[5]) + 7 + link_.RxFrame[5] + 7;
            }
        }
        std::size_t bytes = 0;

    private:
        const Tmod07& link_;
    } wire(link);
    c.ok = lornit::RunReadRequests(link, kind, [] { return kAddress; }, wire) == kErrOk;
    c.wireBytes = wire.bytes;
    const auto closing = Clock::now();
    const double cpuClosing = ThreadCpuMs();
    link.ClosePort();
    const auto t1 = Clock::now();
    c.wallMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    c.portMs = std::chrono::duration<double, std::milli>((opened - t0) + (t1 - closing)).count();
    c.cpuMs = ThreadCpuMs() - cpu0;
    c.portCpuMs = (cpuOpened - cpu0) + (c.cpuMs - (cpuClosing - cpu0));
    return c;
}

struct Stats {
    double median = 0, min = 0, p10 = 0, p90 = 0, max = 0, mean = 0;
};

Stats stats(std::vector<double> v) {
    Stats s;
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        // Nearest rank.
        const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
        return v[std::min(i, v.size() - 1)];
    };
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    s.min = v.front();
    s.max = v.back();
    s.p10 = at(0.10);
    s.p90 = at(0.90);
    double sum = 0;
    for (const double x : v) sum += x;
    s.mean = sum / static_cast<double>(v.size());
    return s;
}

struct Row {
    const char* receive;
    std::vector<double> wall;
    std::vector<double> cpu;
    std::vector<double> port;
    std::vector<double> portCpu;
    int failed = 0;
    int retried = 0;
};

std::string machine() {
    std::string cpu = "unknown CPU";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname u{};
    uname(&u);
    double load[3] = {};
    getloadavg(load, 3);
    char text[512];
    std::snprintf(text, sizeof text, "%s, %u cores, Linux %s, Qt %s, load average %.2f",
                  cpu.c_str(), std::thread::hardware_concurrency(), u.release, qVersion(), load[0]);
    return text;
}

// How the simulator hands a reply to the pseudo-terminal: one write per
// byte when it is due (a UART without FIFO), or writes of 1 to 16 bytes,
// each when its last byte is due (a USB adapter). Either way the reply's
// last byte arrives when the line would deliver it.
struct Delivery {
    const char* name;
    lornit::sim::Split split;
};
const Delivery kDeliveries[] = {{"byte by byte", lornit::sim::Split::Bytes},
                                {"1-16 byte chunks", lornit::sim::Split::Random}};

// QSerialPort takes a UUCP lock file in the first of these it may write to;
// creating it (with a sync to disk) and removing it is part of every port
// open and close.
std::string lockDirectory() {
    for (const char* dir : {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp", "/tmp"}) {
        if (access(dir, R_OK | W_OK) == 0) {
            std::string fs = "unknown file system";
            std::ifstream mounts("/proc/self/mounts");
            std::size_t best = 0;
            char real[4096];
            const std::string path = realpath(dir, real) ? real : dir;
            for (std::string device, point, type, rest; mounts >> device >> point >> type;) {
                std::getline(mounts, rest);
                const bool under = path == point || point == "/" ||
                                   (path.rfind(point, 0) == 0 && path.size() > point.size() &&
                                    path[point.size()] == '/');
                if (under && point.size() >= best) {
                    best = point.size();
                    fs = type;
                }
            }
            return path + " (" + fs + ")";
        }
    }
    return "none found";
}

void usage() {
    std::fprintf(stderr,
                 "usage: cycle_bench [--cycles N] [--speed 9600|19200] [--bytes-only] [--no-poll]\n"
                 "  --cycles N     cycles per row (default 40)\n"
                 "  --speed B      only this line speed (default both)\n"
                 "  --bytes-only   only byte-by-byte delivery (default also 1-16 byte chunks)\n"
                 "  --no-poll      skip the fixed-poll comparison\n");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int cycles = 40;
    bool withPoll = true;
    std::vector<int> speeds = {9600, 19200};
    std::vector<Delivery> deliveries = {kDeliveries[0], kDeliveries[1]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cycles" && i + 1 < argc) {
            cycles = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--speed" && i + 1 < argc) {
            speeds = {std::atoi(argv[++i])};
        } else if (a == "--bytes-only") {
            deliveries = {kDeliveries[0]};
        } else if (a == "--no-poll") {
            withPoll = false;
        } else {
            usage();
            return 2;
        }
    }

    // Threads inherit the timer slack of their creator: with the default
    // 50 us every paced byte of the simulator could leave up to that late,
    // which would be charged to the link. Both receives profit alike.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    std::printf("cycle_bench: %d cycles per row; the simulator on a pseudo-terminal paces every byte\n",
                cycles);
    std::printf("machine: %s\n", machine().c_str());
    std::printf("lock files of the serial port: %s\n\n", lockDirectory().c_str());
    std::printf("| speed | cycle | delivery | line limit ms | receive | median ms | min | p10 | p90 | max "
                "| ratio | over the line ms | open+close ms | CPU ms/cycle (open+close) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");

    int status = 0;
    for (const int baud : speeds) {
        for (const Delivery& delivery : deliveries) {
            lornit::sim::HostOptions options;
            options.baud = baud;
            options.pacing = true;
            options.split = delivery.split;
            lornit::sim::SimHost host(options);
            host.device().update([](lornit::sim::DeviceState& s) {
                for (std::size_t ch = 0; ch < 16; ++ch) {
                    s.counts[ch] = 0x01020304u * static_cast<std::uint32_t>(ch + 1);
                }
                s.status = {0x01, 0x00, 0x00, 0x80};
                s.limitSwitches = {0, 1, 0, 1};
                s.byte0600 = 0x5A;
            });

            Tmod07 eventLink;
            eventLink.Init();
            eventLink.SetPortMap({{kPort, host.path()}});
            Tmod07 pollLink(std::make_unique<FixedPollLine>());
            pollLink.Init();
            pollLink.SetPortMap({{kPort, host.path()}});

            struct Sequence {
                const char* name;
                lornit::CycleKind kind;
                int requests;
            };
            for (const Sequence seq : {Sequence{"single read (5)", lornit::CycleKind::Single, 5},
                                       Sequence{"continuous (4)", lornit::CycleKind::Continuous, 4}}) {
                // A warm-up cycle each settles caches and gives the bytes on the wire.
                const Cycle warm = runCycle(eventLink, baud, seq.kind);
                if (!warm.ok || !runCycle(pollLink, baud, seq.kind).ok) {
                    std::fprintf(stderr, "cycle_bench: the warm-up cycle failed on %s\n", host.path().c_str());
                    return 1;
                }
                const double limitMs = static_cast<double>(warm.wireBytes) * 10.0 * 1000.0 / baud +
                                       static_cast<double>(seq.requests) * options.turnaroundMs;

                // The two receives take turns, so that both see the same load.
                Row rows[2] = {{"event-driven", {}, {}, {}, {}, 0, 0}, {"fixed poll", {}, {}, {}, {}, 0, 0}};
                const int modes = withPoll ? 2 : 1;
                for (int i = 0; i < cycles; ++i) {
                    for (int m = 0; m < modes; ++m) {
                        Tmod07& link = m == 0 ? eventLink : pollLink;
                        host.device().clearRequests();
                        const Cycle c = runCycle(link, baud, seq.kind);
                        if (!c.ok) {
                            ++rows[m].failed;
                            continue;
                        }
                        if (host.device().requestCount() != seq.requests) {
                            // A repeated attempt would time the retry pause, not the link.
                            ++rows[m].retried;
                            continue;
                        }
                        rows[m].wall.push_back(c.wallMs);
                        rows[m].cpu.push_back(c.cpuMs);
                        rows[m].port.push_back(c.portMs);
                        rows[m].portCpu.push_back(c.portCpuMs);
                    }
                }
                for (int m = 0; m < modes; ++m) {
                    const Row& r = rows[m];
                    const Stats w = stats(r.wall);
                    const Stats cpu = stats(r.cpu);
                    const Stats port = stats(r.port);
                    const Stats portCpu = stats(r.portCpu);
                    std::printf("| %d | %s | %s | %.1f | %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.3f | %.2f "
                                "| %.2f | %.2f (%.2f) |\n",
                                baud, seq.name, delivery.name, limitMs, r.receive, w.median, w.min, w.p10,
                                w.p90, w.max, w.median / limitMs, w.median - limitMs, port.median, cpu.mean,
                                portCpu.mean);
                    if (r.failed || r.retried) {
                        std::printf("  (%s: %d cycles failed, %d needed a second attempt; left out)\n",
                                    r.receive, r.failed, r.retried);
                    }
                    if (r.failed) {
                        status = 1;
                    }
                }
                std::fflush(stdout);
            }
        }
    }

    // Waiting must cost nothing: a request to a device that never answers
    // waits through 5 attempts (about 1.4 s) and should use almost no CPU.
    {
        lornit::sim::HostOptions options;
        options.baud = speeds.front();
        lornit::sim::SimHost host(options);
        host.device().setFault(lornit::sim::RequestKind::Any, lornit::sim::faults::silent());
        Tmod07 eventLink;
        Tmod07 pollLink(std::make_unique<FixedPollLine>());
        std::printf("\n| silent device, one request | attempts | wall ms | CPU ms |\n|---|---|---|---|\n");
        for (Tmod07* link : {&eventLink, &pollLink}) {
            if (link == &pollLink && !withPoll) {
                break;
            }
            link->Init();
            link->SetPortMap({{kPort, host.path()}});
            link->OpenPort(kPort, options.baud);
            host.device().clearRequests();
            // A silent device ends the cycle at its first request.
            lornit::ReadingSink ignore;
            const double cpu0 = ThreadCpuMs();
            const auto t0 = Clock::now();
            lornit::RunReadRequests(*link, lornit::CycleKind::Continuous, [] { return kAddress; }, ignore);
            const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            const double cpu = ThreadCpuMs() - cpu0;
            link->ClosePort();
            std::printf("| %s | %d | %.0f | %.2f |\n", link == &eventLink ? "event-driven" : "fixed poll",
                        host.device().requestCount(), wall, cpu);
        }
    }

    // What one sleep and wake-up of a thread costs on this machine, for
    // reading the CPU figures: every delivery of reply bytes and every
    // timeout is one such wake-up of the link's thread.
    {
        double wake[2] = {};
        const int waits[2] = {1, 100};
        for (int k = 0; k < 2; ++k) {
            const int n = 10;
            const double cpu0 = ThreadCpuMs();
            for (int i = 0; i < n; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(waits[k]));
            }
            wake[k] = (ThreadCpuMs() - cpu0) * 1000.0 / n;
        }
        std::printf("\nthis machine: one sleep and wake-up of a thread costs %.0f us CPU after 1 ms, "
                    "%.0f us after 100 ms\n",
                    wake[0], wake[1]);
    }

    // The simulator runs in this process too; its thread is not in the
    // per-cycle CPU figures above (those are the link's thread alone).
    std::printf("line limit: (request + reply bytes) x 10 bits / speed + %.1f ms turnaround, per request\n",
                lornit::sim::HostOptions{}.turnaroundMs);
    std::printf("ratio: median / line limit (target 1.02 or less)\n");
    std::printf("CPU: user + system time of the link's thread, mean per cycle\n");
    std::printf("process CPU in all, simulator thread included: %.0f ms\n", ProcessCpuMs());
    return status;
}
