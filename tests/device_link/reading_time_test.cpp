// The time a polling program lives by: the grid rounds start on, and the
// wait between rounds, which a stop ends at once and which sleeps in one
// piece rather than waking to look at a flag.
#include "device_link/reading_time.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

using namespace std::chrono_literals;
using lornit::RoundSchedule;
using lornit::SteadyClock;

namespace {

// Context switches this thread asked for (each sleep that ends is one).
long VoluntarySwitches() {
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

}  // namespace

TEST(RoundSchedule, KeepsTheGridAndNeverCatchesUp) {
    using T = SteadyClock::time_point;
    const T t0 = T{} + 10s;
    RoundSchedule s(100ms);
    s.start(t0);
    // Fits: the next round starts one interval after the previous slot,
    // not after the previous round's end.
    EXPECT_FALSE(s.roundEnded(t0 + 2ms, t0 + 60ms));
    EXPECT_EQ(s.nextStart(), t0 + 100ms);
    // Overruns by 150 ms: the next starts at once, and the grid is laid
    // from there (no burst of the slots missed).
    EXPECT_TRUE(s.roundEnded(t0 + 101ms, t0 + 350ms));
    EXPECT_EQ(s.nextStart(), t0 + 350ms);
    EXPECT_FALSE(s.roundEnded(t0 + 350ms, t0 + 400ms));
    EXPECT_EQ(s.nextStart(), t0 + 450ms);
    // The process was held up before a round began: one interval from its
    // real start.
    EXPECT_FALSE(s.roundEnded(t0 + 2000ms, t0 + 2010ms));
    EXPECT_EQ(s.nextStart(), t0 + 2100ms);
    EXPECT_EQ(s.overruns(), 1);
}

TEST(WaitUntil, SleepsInOnePieceAndEndsAtOnceOnAStopSignal) {
    lornit::StopOnSignals();
    // Nothing to stop it: one sleep, not one every few milliseconds.
    const long before = VoluntarySwitches();
    lornit::WaitUntil(SteadyClock::now() + 400ms);
    EXPECT_LE(VoluntarySwitches() - before, 2);

    // The signal lands on another thread while this one sleeps: the wait
    // ends long before its hour is up.
    const auto began = SteadyClock::now();
    std::thread signaller([] {
        std::this_thread::sleep_for(100ms);
        ::kill(::getpid(), SIGTERM);
    });
    lornit::WaitUntil(began + std::chrono::hours(1));
    signaller.join();
    EXPECT_TRUE(lornit::StopRequested());
    EXPECT_LT(SteadyClock::now() - began, std::chrono::minutes(1));
    // Once asked, every later wait returns at once.
    lornit::WaitUntil(SteadyClock::now() + std::chrono::hours(1));
}
