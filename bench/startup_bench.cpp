// A single read end to end: the `lornit-read` process against a bare termios
// reader of the same five requests, both as processes of their own, taking
// turns against the same simulated device (a pseudo-terminal with real-line
// pacing), at 9600 and 19200 baud. The ratio of their medians is what a
// script pays for everything the program does around the exchange: process
// start, libraries, the port's locks, settings.
//
// Not a test: it prints figures. Run it through scripts/bench.sh --startup.
#include "bench/bench_support.h"
#include "simulator/sim_host.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Wall milliseconds from spawn to exit; negative when it failed.
double Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

using lornit::bench::Median;

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
    // As in the cycle benchmark: the simulator's paced bytes leave on time.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    std::printf("startup_bench: %d runs of each program per speed, taking turns\n\n", runs);
    std::printf("| speed | bare termios reader ms (median) | lornit-read ms (median) | difference ms | ratio |\n");
    std::printf("|---|---|---|---|---|\n");
    int status = 0;
    for (const int baud : {9600, 19200}) {
        lornit::sim::HostOptions options;
        options.baud = baud;
        options.pacing = true;
        lornit::sim::SimHost host(options);
        const std::string speed = std::to_string(baud);
        std::vector<double> bare;
        std::vector<double> read;
        int failed = 0;
        for (int i = 0; i < runs + 1; ++i) {
            const double b = Run({LORNIT_BARE_READER_PATH, host.path(), speed, "1"});
            const double r =
                Run({LORNIT_READ_PATH, "--port", host.path(), "--speed", speed, "--address", "1", "--json"});
            if (b < 0 || r < 0) {
                ++failed;
                continue;
            }
            if (i > 0) {  // the first of each warms the caches
                bare.push_back(b);
                read.push_back(r);
            }
        }
        const double mb = Median(bare);
        const double mr = Median(read);
        std::printf("| %d | %.1f | %.1f | %.1f | %.3f |\n", baud, mb, mr, mr - mb, mb > 0 ? mr / mb : 0.0);
        if (failed) {
            std::printf("  (%d turns failed and were left out)\n", failed);
            status = 1;
        }
        std::fflush(stdout);
    }
    return status;
}
