#include "simulator/virtual_line.h"

#include <algorithm>
#include <utility>

namespace lornit::sim {

namespace {
// Same rule as the host: a half-received request is dropped after this.
constexpr double kIdleResetMs = 20.0;
}  // namespace

VirtualDeviceLine::VirtualDeviceLine(DeviceModel& device, double turnaroundMs)
    : VirtualDeviceLine(std::vector<DeviceModel*>{&device}, turnaroundMs) {}

VirtualDeviceLine::VirtualDeviceLine(std::vector<DeviceModel*> devices, double turnaroundMs)
    : bus_(std::move(devices)), turnaroundMs_(turnaroundMs) {}

bool VirtualDeviceLine::open(const std::string&, std::int32_t baud) {
    baud_ = baud;
    return openSucceeds;
}

void VirtualDeviceLine::close() {}

void VirtualDeviceLine::purge() {
    while (!rx_.empty() && rx_.front().at <= now_) {
        rx_.pop_front();
    }
}

void VirtualDeviceLine::write(const std::uint8_t* data, std::size_t count) {
    const Pacing pacing{true, baud_, turnaroundMs_};
    // The write returns once the bytes are on the wire; the host measures the
    // request's wire time from when it has it whole, so the reply's times
    // below count from the start of the write.
    const double start = now_;
    now_ += static_cast<double>(count) * pacing.byteMs();
    if (start - lastWriteEnd_ > kIdleResetMs) {
        bus_.lineIdle();
    }
    lastWriteEnd_ = now_;
    const auto answers = bus_.receive(data, count);
    if (answers.empty()) {
        return;
    }
    // A new request ends whatever answer was still on its way, except a late
    // one, which the next answer follows on the wire.
    rx_.erase(std::remove_if(rx_.begin(), rx_.end(),
                             [&](const Arrival& a) { return a.at > now_ && !a.uninterrupted; }),
              rx_.end());
    const auto& last = answers.back();
    if (!last.reply) {
        return;
    }
    const std::vector<double> times = arrivalTimesMs(*last.reply, last.requestLength, pacing);
    double shift = 0;
    if (!rx_.empty() && !times.empty()) {
        shift = std::max(0.0, rx_.back().at + pacing.byteMs() - (start + times.front()));
    }
    for (std::size_t i = 0; i < times.size(); ++i) {
        rx_.push_back({start + times[i] + shift, last.reply->bytes[i], last.reply->uninterrupted});
    }
}

bool VirtualDeviceLine::readByte(std::uint8_t& out, int budgetMs) {
    if (!rx_.empty() && rx_.front().at <= now_ + budgetMs) {
        now_ = std::max(now_, rx_.front().at);
        out = rx_.front().byte;
        rx_.pop_front();
        return true;
    }
    now_ += budgetMs;
    return false;
}

void VirtualDeviceLine::pause(int ms) { now_ += ms; }

}  // namespace lornit::sim
