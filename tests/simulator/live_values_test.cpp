// lornit-sim's running integrators, on a clock the test drives: counts grow
// at their rates with no pulse lost between ticks, a bus's devices count
// apart, and a stopped clock changes nothing.
#include "simulator/live_values.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

using namespace lornit::sim;

namespace {

struct DrivenClock {
    std::chrono::steady_clock::time_point now{};
    LiveDevices::Clock clock() {
        return [this] { return now; };
    }
};

std::vector<std::unique_ptr<DeviceModel>> Devices(int n) {
    std::vector<std::unique_ptr<DeviceModel>> devices;
    for (int i = 0; i < n; ++i) {
        devices.push_back(std::make_unique<DeviceModel>());
    }
    return devices;
}

TEST(LiveValues, CountsGrowAtTheirRatesWithoutLosingPulsesBetweenTicks) {
    const auto devices = Devices(2);
    DrivenClock t;
    LiveDevices live(devices, 7, t.clock());
    const DeviceState first = devices[0]->state();
    const DeviceState second = devices[1]->state();
    // Channels 4 and 9 stand still: they show where a device started.
    EXPECT_EQ(first.counts[3], 0u);
    EXPECT_EQ(first.counts[8], 0u);
    EXPECT_EQ(second.counts[3], LiveDevices::kDeviceOffset) << "devices on one bus count apart";

    live.tick();
    EXPECT_EQ(devices[0]->state().counts, first.counts) << "no time passed, nothing counted";

    for (int i = 0; i < 40; ++i) {  // 10 s in ticks of 250 ms
        t.now += std::chrono::milliseconds(250);
        live.tick();
    }
    const DeviceState later = devices[0]->state();
    EXPECT_EQ(later.counts[0] - first.counts[0], 10u) << "1 pulse a second";
    EXPECT_EQ(later.counts[13] - first.counts[13], 5u) << "half a pulse a second, carried between ticks";
    EXPECT_EQ(later.counts[12] - first.counts[12], 9000u);
    EXPECT_EQ(later.counts[3], first.counts[3]);
    EXPECT_EQ(later.byte0600, 10) << "the spare byte holds the seconds since start";
    EXPECT_EQ(devices[1]->state().counts[0] - second.counts[0], 10u);
}

TEST(LiveValues, TheFastestChannelWrapsWithinAMinuteAndTheLampsChange) {
    const auto devices = Devices(1);
    DrivenClock t;
    LiveDevices live(devices, 11, t.clock());
    const DeviceState start = devices[0]->state();
    bool statusChanged = false;
    bool limitsChanged = false;
    for (int i = 0; i < 600; ++i) {  // a minute in ticks of 100 ms, as the program ticks
        t.now += std::chrono::milliseconds(100);
        live.tick();
        const DeviceState s = devices[0]->state();
        statusChanged = statusChanged || s.status != start.status;
        limitsChanged = limitsChanged || s.limitSwitches != start.limitSwitches;
    }
    const DeviceState end = devices[0]->state();
    EXPECT_LT(end.counts[15], start.counts[15]) << "wrapped past the top of the 32-bit counter";
    for (std::size_t c = 0; c < 15; ++c) {
        EXPECT_GE(end.counts[c], start.counts[c]) << "channel " << c + 1;
    }
    EXPECT_TRUE(statusChanged);
    EXPECT_TRUE(limitsChanged);
}

}  // namespace
