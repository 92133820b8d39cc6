// What the benchmarks share: CPU clocks, the median, and a simulated bus in
// a child process (forked before the benchmark starts any thread), so that
// the simulator's work is not counted as the benchmark's.
#pragma once

#include "simulator/sim_host.h"
#include "tests/support/cpu_clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace lornit::bench {

using lornit::test::ProcessCpuMs;
using lornit::test::ThreadCpuMs;

// A connection to `port` on 127.0.0.1, as a scraper or a SCADA client
// makes one; -1 when it cannot be made.
inline int ConnectLoopback(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// The value of `--name N` on the command line, at least `least`; `fallback`
// when it is not given.
inline int IntOption(int argc, char** argv, const char* name, int fallback, int least) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == name) {
            return std::max(least, std::atoi(argv[i + 1]));
        }
    }
    return fallback;
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Medians of polling rounds: the round's time and the polling thread's CPU,
// and the good readings counted.
struct RoundFigures {
    double wallMs = 0;
    double cpuMs = 0;
    int good = 0;
};

// Runs one round to warm up (the identification, the first open) and then
// `rounds` measured ones. `each(outcome)` makes a reading's record, hands it
// on and returns whether it was good; `ended(took)` runs after each round.
template <class Poller, class Each, class Ended>
RoundFigures TimeRounds(Poller& poller, int rounds, Each&& each, Ended&& ended) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> wall, cpu;
    RoundFigures out;
    for (int r = 0; r < rounds + 1; ++r) {
        const double cpu0 = ThreadCpuMs();
        const auto t0 = Clock::now();
        poller.runRound([&](const auto& outcome) {
            const bool good = each(outcome);
            out.good += r > 0 && good ? 1 : 0;
        });
        const auto took = Clock::now() - t0;
        ended(took);
        if (r > 0) {
            wall.push_back(std::chrono::duration<double, std::milli>(took).count());
            cpu.push_back(ThreadCpuMs() - cpu0);
        }
    }
    out.wallMs = Median(wall);
    out.cpuMs = Median(cpu);
    return out;
}

// One line of a round table; from the second mode on, how the round time
// compares with the first mode's.
inline void PrintRoundFigures(const char* mode, const RoundFigures& f, long requests, int expected, double& first,
                              const char* against) {
    std::printf("%-24s %9.1f %12.3f %9ld %3d/%d\n", mode, f.wallMs, f.cpuMs, requests, f.good, expected);
    if (first == 0) {
        first = f.wallMs;
    } else {
        std::printf("  %+.2f %% round time against %s\n", (f.wallMs / first - 1.0) * 100.0, against);
    }
}

// Devices 1..`devices` with real-line pacing; returns the terminal's path.
// The child dies with the parent.
inline std::string StartSimulator(int devices, int baud, double turnaroundMs, pid_t& child) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        std::vector<std::uint8_t> addresses;
        for (int a = 1; a <= devices; ++a) {
            addresses.push_back(static_cast<std::uint8_t>(a));
        }
        sim::SimHost host(sim::HostOptions{.baud = baud, .turnaroundMs = turnaroundMs, .addresses = addresses});
        const std::string path = host.path() + "\n";
        [[maybe_unused]] const ssize_t n = write(fds[1], path.data(), path.size());
        close(fds[1]);
        for (;;) {
            pause();
        }
    }
    close(fds[1]);
    char buf[256] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    std::string path(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    path.erase(path.find_last_not_of('\n') + 1);
    return path;
}

}  // namespace lornit::bench
