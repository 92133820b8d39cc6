#include "device_link/reading_time.h"

#include <QDateTime>

#include <atomic>
#include <csignal>
#include <thread>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace lornit {

namespace {

volatile std::sig_atomic_t stopFlag = 0;

#ifdef Q_OS_UNIX
// The self-pipe: a stop or a wake writes a byte, which ends the waiter's
// poll whichever thread the signal was delivered to, and whether it came
// before the poll or during it.
int wakePipe[2] = {-1, -1};

bool MakeWakePipe() {
    static const bool made = [] {
        if (::pipe(wakePipe) != 0) {
            return false;
        }
        for (const int fd : wakePipe) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        return true;
    }();
    return made;
}
#endif

void OnStopSignal(int) { RequestStop(); }

}  // namespace

std::string IsoTimestamp(WallClock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

void RequestStop() noexcept {
    stopFlag = 1;
    WakeWaiter();
}

bool StopRequested() noexcept { return stopFlag != 0; }

void WakeWaiter() noexcept {
#ifdef Q_OS_UNIX
    if (wakePipe[1] >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const auto written = ::write(wakePipe[1], &byte, 1);
    }
#endif
}

void StopOnSignals() {
#ifdef Q_OS_UNIX
    MakeWakePipe();
#endif
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
}

void WaitUntil(SteadyClock::time_point at) {
#ifdef Q_OS_UNIX
    if (MakeWakePipe()) {
        while (!StopRequested()) {
            const auto left = at - SteadyClock::now();
            if (left <= SteadyClock::duration::zero()) {
                return;
            }
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            pollfd fd{wakePipe[0], POLLIN, 0};
            if (::ppoll(&fd, 1, &timeout, nullptr) > 0) {
                char drain[64];
                while (::read(wakePipe[0], drain, sizeof drain) > 0) {
                }
                return;  // woken: the caller looks again
            }
            // 0: the time has come (checked above); -1: EINTR, the handler
            // has written to the pipe or the flag.
        }
        return;
    }
#endif
    // Without a self-pipe: short sleeps, each followed by a look at the flag.
    while (!StopRequested() && SteadyClock::now() < at) {
        std::this_thread::sleep_for(
            std::min<SteadyClock::duration>(at - SteadyClock::now(), std::chrono::milliseconds(50)));
    }
}

}  // namespace lornit
