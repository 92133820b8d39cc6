/*
 * Keeps the simulated devices' values moving like running integrators. LiveDevices gives each
 * device its own LiveValues, seeded with seed + index, and starts its counts apart from the other
 * devices. Each tick() takes the clock time passed since the last tick. While counting by time it
 * adds the counts of that time, then lets advance() move the status lamps, limit switches and
 * seconds byte. After countPerRequest() the counts come from the device model at each request, but
 * advance() still runs on every tick.
 */
#include "simulator/live_values.h"

#include <cmath>
#include <utility>

namespace lornit::sim {

namespace {

// Channel 16 is close to the top of the 32-bit counter and wraps within a
// minute.
constexpr std::uint32_t kStart[16] = {
    120034, 5501, 998877, 0, 43210, 765432, 3141592, 27182,
    0, 1618033, 4242, 99999, 12345678, 777, 2024, 4294800000u,
};
// Channels with a fractional rate build up whole pulses through carry_, and channels with rate 0
// never count.
constexpr double kPulsesPerSecond[16] = {
    1, 3, 10, 0, 25, 60, 120, 7, 0, 300, 2, 45, 900, 0.5, 15, 4000,
};

}  // namespace

// Unsigned addition wraps modulo 2^32. The second device (offset 1'000'003) starts its fourth
// channel at 1'000'003.
void LiveValues::start(DeviceState& s, std::uint32_t offset) {
    for (std::size_t c = 0; c < s.counts.size(); ++c) {
        s.counts[c] = kStart[c] + offset;  // wraps like the device's counter
    }
}

// Only whole pulses are counted, and the fraction stays in carry_ for the next call. At 0.5 pulses
// per second with 1-second calls, the first call counts 0 (carry 0.5) and the second counts 1.
Counts LiveValues::countFor(double seconds) {
    Counts counted{};
    for (std::size_t c = 0; c < counted.size(); ++c) {
        carry_[c] += kPulsesPerSecond[c] * seconds;
        const double whole = std::floor(carry_[c]);
        carry_[c] -= whole;
        counted[c] = static_cast<std::uint32_t>(whole);
    }
    return counted;
}

// Rounding up gives the 0.5-per-second channel 1 pulse per request, while rate-0 channels stay at
// 0.
Counts LiveValues::stepPerRequest() {
    Counts step{};
    for (std::size_t c = 0; c < step.size(); ++c) {
        step[c] = static_cast<std::uint32_t>(std::ceil(kPulsesPerSecond[c]));
    }
    return step;
}

void LiveValues::advance(DeviceState& s, double seconds) {
    uptime_ += seconds;
    // The conversion to 8 bits keeps the whole seconds of uptime modulo 256.
    s.byte0600 = static_cast<std::uint8_t>(static_cast<long>(uptime_));

    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::uniform_int_distribution<int> pick(0, 31);
    // A 0.1 s tick gives a 2.5% chance, and at most one bit toggles per call. Bit n % 8 of status
    // byte n / 8 is toggled.
    if (chance(rng_) < seconds / 4.0) {
        // A break or short circuit appears or clears on one channel; set
        // bits clear more readily, so most lamps stay grey.
        const int n = pick(rng_);
        std::uint8_t& byte = s.status[static_cast<std::size_t>(n / 8)];
        const auto mask = static_cast<std::uint8_t>(1u << (n % 8));
        byte = static_cast<std::uint8_t>(byte ^ mask);
    }
    for (std::uint8_t& byte : s.status) {
        if (byte != 0 && chance(rng_) < seconds / 6.0) {
            // byte & (byte - 1) clears only the lowest set bit: 0b0110 becomes 0b0100.
            byte = static_cast<std::uint8_t>(byte & (byte - 1));
        }
    }
    if (chance(rng_) < seconds / 3.0) {
        std::uint8_t& sw = s.limitSwitches[static_cast<std::size_t>(pick(rng_) % 4)];
        sw = sw != 0 ? 0 : 1;
    }
}

// last_ is read at construction, so the first tick measures from the moment the devices started.
LiveDevices::LiveDevices(const std::vector<std::unique_ptr<DeviceModel>>& devices, unsigned seed, Clock clock)
    : devices_(devices), clock_(std::move(clock)), last_(clock_()) {
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        LiveValues& v = values_.emplace_back(seed + static_cast<unsigned>(i));
        devices_[i]->update([&](DeviceState& s) { v.start(s, static_cast<std::uint32_t>(i) * kDeviceOffset); });
    }
}

void LiveDevices::tick() {
    const auto now = clock_();
    const double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (countByTime_) {
            devices_[i]->count(values_[i].countFor(seconds));
        }
        devices_[i]->update([&](DeviceState& s) { values_[i].advance(s, seconds); });
    }
}

// Only switches off time-based counting; tick() keeps calling advance().
void LiveDevices::countPerRequest() {
    countByTime_ = false;
    for (const auto& device : devices_) {
        device->countPerRequest(LiveValues::stepPerRequest());
    }
}

}  // namespace lornit::sim
