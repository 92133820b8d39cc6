// Time as every program that polls sees it: the two clocks a reading is
// stamped and paced with, the timestamp every output prints, when rounds
// start, and a wait that a stop request ends at once.
#pragma once

#include <chrono>
#include <string>

namespace lornit {

using WallClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// ISO-8601 UTC with milliseconds, for example 2026-12-15T02:56:21.688Z.
std::string IsoTimestamp(WallClock::time_point at);

// When rounds start: one every interval on a fixed grid. A round that
// overruns its slot is followed at once by the next, and the grid starts
// again from there, so slots missed are not made up with a burst.
class RoundSchedule {
public:
    using Clock = SteadyClock;
    explicit RoundSchedule(Clock::duration interval) : interval_(interval) {}

    // The start of the first round; the grid is laid from it.
    void start(Clock::time_point at) { next_ = at; }
    Clock::time_point nextStart() const { return next_; }

    // A round that began at `began` ended at `ended`: lays the next slot.
    // Returns true when the round did not fit in its interval.
    bool roundEnded(Clock::time_point began, Clock::time_point ended) {
        next_ += interval_;
        if (next_ < began) {
            next_ = began + interval_;  // the round itself started late
        }
        if (ended > next_) {
            next_ = ended;
            ++overruns_;
            return true;
        }
        return false;
    }
    long overruns() const { return overruns_; }

private:
    Clock::duration interval_;
    Clock::time_point next_{};
    long overruns_ = 0;
};

// A stop asked for by the operator (Ctrl-C, the service manager's SIGTERM)
// or by the program itself. Safe to call from a signal handler.
void RequestStop() noexcept;
bool StopRequested() noexcept;
// SIGINT and SIGTERM request a stop from now on.
void StopOnSignals();
// Ends a wait early without asking for a stop, from any thread (a worker
// that failed, for instance): the waiter looks at its conditions again.
void WakeWaiter() noexcept;

// Sleeps until `at`, in one sleep, unless a stop is requested (or the
// waiter woken) before: a signal that arrives at any moment, even just
// before the sleep, ends it.
void WaitUntil(SteadyClock::time_point at);

}  // namespace lornit
