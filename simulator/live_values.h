// Simulated devices that behave like running integrators: every channel
// counts pulses at its own rate (some stand still), and now and then a
// channel reports a break or a short circuit and a limit switch closes or
// opens. Time comes from a clock the caller hands in, so tests drive it.
#pragma once

#include "simulator/device_model.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace lornit::sim {

// One device's running values.
class LiveValues {
public:
    explicit LiveValues(unsigned seed) : rng_(seed) {}

    // Counts of a device that has been running for a while; `offset` sets
    // devices on one bus apart (the first one starts at 0).
    void start(DeviceState& s, std::uint32_t offset);
    // What the channels count in `seconds` (the fractions carried to the
    // next call).
    Counts countFor(double seconds);
    // Moves the lamps, the limit switches and the seconds byte on by `seconds`.
    void advance(DeviceState& s, double seconds);

    // What each channel counts per counts request when the counts follow
    // the requests instead of time: its pulses of one second, whole.
    static Counts stepPerRequest();

private:
    std::mt19937 rng_;
    std::array<double, 16> carry_{};
    double uptime_ = 0;
};

// The devices of one simulator, kept running: each tick() moves every device
// on by the time the clock has advanced since the last tick (or since the
// devices were started).
class LiveDevices {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Starts the devices' values at once. The devices must outlive this.
    LiveDevices(const std::vector<std::unique_ptr<DeviceModel>>& devices, unsigned seed,
                Clock clock = [] { return std::chrono::steady_clock::now(); });

    void tick();
    // From now on the counts grow at every counts request by the step of
    // LiveValues::stepPerRequest() and no longer with time: what a reader
    // reads is then the same whenever it asks. The lamps go on with time.
    void countPerRequest();

    // How far apart the start counts of neighbouring devices on a bus are.
    static constexpr std::uint32_t kDeviceOffset = 1'000'003;

private:
    const std::vector<std::unique_ptr<DeviceModel>>& devices_;
    std::vector<LiveValues> values_;
    Clock clock_;
    std::chrono::steady_clock::time_point last_;
    bool countByTime_ = true;
};

}  // namespace lornit::sim
