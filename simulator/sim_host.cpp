#include "simulator/sim_host.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <unistd.h>

namespace lornit::sim {

namespace {

using Clock = std::chrono::steady_clock;

// A half-received request older than this is dropped: the link writes each
// request in one go, so a pause inside one means it was cut short.
constexpr auto kIdleReset = std::chrono::milliseconds(20);
// How long the host rests when the line reports hang-up or an error, so a
// pty with no client cannot make it spin.
constexpr auto kHangupRest = std::chrono::milliseconds(20);
// Retry interval while the line does not take more output.
constexpr auto kBlockedRetry = std::chrono::milliseconds(5);
// Nothing to do: the wake pipe interrupts this wait whenever needed.
constexpr auto kIdleWait = std::chrono::milliseconds(500);

void setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

timespec toTimespec(Clock::duration d) {
    if (d < Clock::duration::zero()) {
        d = Clock::duration::zero();
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

struct Outgoing {
    Clock::time_point due;  // when the write that ends with this byte may happen
    std::uint8_t byte;
    bool flush;             // the last byte of one write
    bool uninterrupted;     // a late answer: the next request does not cut it short
};

}  // namespace

namespace {

std::vector<std::unique_ptr<DeviceModel>> makeDevices(const std::vector<std::uint8_t>& addresses) {
    std::vector<std::unique_ptr<DeviceModel>> devices;
    for (const std::uint8_t a : addresses) {
        devices.push_back(std::make_unique<DeviceModel>());
        devices.back()->update([a](DeviceState& s) { s.address = a; });
    }
    if (devices.empty()) {
        devices.push_back(std::make_unique<DeviceModel>());
    }
    return devices;
}

std::vector<DeviceModel*> pointers(const std::vector<std::unique_ptr<DeviceModel>>& devices) {
    std::vector<DeviceModel*> out;
    for (const auto& d : devices) {
        out.push_back(d.get());
    }
    return out;
}

}  // namespace

SimHost::SimHost(HostOptions options)
    : options_(std::move(options)), devices_(makeDevices(options_.addresses)), bus_(pointers(devices_)) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("cannot create the host's wake-up pipe");
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    for (const int fd : fds) {
        setNonBlocking(fd);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    setNonBlocking(pty_.masterFd());
    thread_ = std::thread([this] { run(); });
}

SimHost::~SimHost() {
    stop();
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

DeviceModel& SimHost::device(std::uint8_t address) {
    for (const auto& d : devices_) {
        if (d->state().address == address) {
            return *d;
        }
    }
    throw std::out_of_range("no simulated device at bus address " + std::to_string(address));
}

void SimHost::wake() {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &c, 1);
}

void SimHost::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void SimHost::closeMaster() {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable() || stopRequested_) {
        pty_.closeMaster();
        masterClosed_ = true;
        return;
    }
    closeRequested_ = true;
    lock.unlock();
    wake();
    lock.lock();
    cv_.wait(lock, [this] { return masterClosed_; });
}

void SimHost::run() {
    int fd = pty_.masterFd();
    std::deque<Outgoing> queue;
    std::mt19937 rng(options_.seed);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::uniform_int_distribution<int> bit(0, 7);
    std::uniform_int_distribution<int> chunk(1, std::max(1, options_.randomSplitMax));
    const Pacing pacing{options_.pacing, options_.baud, options_.turnaroundMs};
    Clock::time_point lastInput{};
    std::vector<std::uint8_t> out;
    std::uint8_t in[512];

    // Queues one reply; due times are absolute, so a late wake-up never
    // shifts the bytes after it.
    const auto schedule = [&](const Transmission& tx, std::size_t requestLength, Clock::time_point base) {
        std::vector<double> times = arrivalTimesMs(tx, requestLength, pacing);
        if (!queue.empty() && !times.empty()) {
            // A late answer still going out: this one follows it on the wire.
            const double behindMs =
                std::chrono::duration<double, std::milli>(queue.back().due - base).count() + pacing.byteMs();
            const double shift = std::max(0.0, behindMs - times.front());
            for (double& t : times) {
                t += shift;
            }
        }
        int left = chunk(rng);
        Clock::time_point runDue{};
        for (std::size_t i = 0; i < tx.size(); ++i) {
            std::uint8_t b = tx.bytes[i];
            if (options_.corruptionRate > 0 && chance(rng) < options_.corruptionRate) {
                b = static_cast<std::uint8_t>(b ^ (1u << bit(rng)));
            }
            auto due = base + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double, std::milli>(times[i]));
            const bool last = i + 1 == tx.size();
            const bool beforeSilence = !last && tx.silenceBeforeMs[i + 1] > 0;
            bool flush = true;
            if (options_.split == Split::Whole) {
                // One burst as soon as its first byte is due; a fault's
                // silence still splits it.
                if (i == 0 || tx.silenceBeforeMs[i] > 0) {
                    runDue = due;
                }
                due = runDue;
                flush = last || beforeSilence;
            } else if (options_.split == Split::Random) {
                flush = last || beforeSilence || --left == 0;
                if (flush) {
                    left = chunk(rng);
                }
            }
            queue.push_back({due, b, flush, tx.uninterrupted});
        }
    };

    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_) {
                break;
            }
            if (closeRequested_ && fd >= 0) {
                pty_.closeMaster();
                fd = -1;
                queue.clear();
                masterClosed_ = true;
                cv_.notify_all();
            }
        }

        // Write every byte whose write is due.
        bool blocked = false;
        while (fd >= 0 && !queue.empty()) {
            std::size_t end = 0;
            while (!queue[end].flush && end + 1 < queue.size()) {
                ++end;
            }
            if (queue[end].due > Clock::now()) {
                break;
            }
            out.clear();
            for (std::size_t i = 0; i <= end; ++i) {
                out.push_back(queue[i].byte);
            }
            const ssize_t n = ::write(fd, out.data(), out.size());
            if (n > 0) {
                queue.erase(queue.begin(), queue.begin() + n);
                bytesSent_ += static_cast<std::uint64_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                blocked = true;
                break;
            } else {
                queue.clear();  // the line is gone; so is the reply
            }
        }

        Clock::duration wait = kIdleWait;
        if (fd < 0) {
            // Only a stop can come now; the wake pipe brings it.
        } else if (blocked) {
            wait = kBlockedRetry;
        } else if (!queue.empty()) {
            std::size_t end = 0;
            while (!queue[end].flush && end + 1 < queue.size()) {
                ++end;
            }
            wait = queue[end].due - Clock::now();
        }
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {fd, static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0}};
        const timespec ts = toTimespec(wait);
        if (ppoll(fds, fd >= 0 ? 2 : 1, &ts, nullptr) <= 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        if (fd < 0) {
            continue;
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::read(fd, in, sizeof in);
            if (n > 0) {
                const auto now = Clock::now();
                if (now - lastInput > kIdleReset) {
                    bus_.lineIdle();
                }
                lastInput = now;
                const auto answers = bus_.receive(in, static_cast<std::size_t>(n));
                if (!answers.empty()) {
                    // A new request ends whatever the device was still
                    // sending, unless that was a late answer.
                    std::erase_if(queue, [](const Outgoing& o) { return !o.uninterrupted; });
                    const auto& last = answers.back();
                    if (last.reply) {
                        schedule(*last.reply, last.requestLength, now);
                    }
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // EIO: no client holds the slave side open right now.
                std::this_thread::sleep_for(kHangupRest);
            }
        } else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            std::this_thread::sleep_for(kHangupRest);
        }
    }
}

}  // namespace lornit::sim
