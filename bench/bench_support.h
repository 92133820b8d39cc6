// What the benchmarks share: CPU clocks, the median, and a simulated bus in
// a child process (forked before the benchmark starts any thread), so that
// the simulator's work is not counted as the benchmark's.
#pragma once

#include "cpu_clock.h"  // tests/support
#include "sim_host.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace lornit::bench {

using lornit::test::ProcessCpuMs;
using lornit::test::ThreadCpuMs;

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
