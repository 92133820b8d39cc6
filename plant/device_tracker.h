// What a plant's monitoring wants from consecutive readings of one device:
// the rate of every count, whether a count wrapped or the device was reset,
// the lamps that changed, and a sequence number that shows a gap when a
// reading went missing on its way.
#pragma once

#include "read_cycle.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace lornit::plant {

using WallClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// How a channel's count moved since the previous good reading.
enum class CounterStep {
    Rise,   // the same or higher: the difference is the increase
    Wrap,   // lower, explained by the 32-bit counter passing 4294967295
    Reset,  // lower and not a wrap: the device started counting again
};

// A count lower than before is a wrap when the increase it implies modulo
// 2^32 is less than half the counter's range (2^31), otherwise a reset.
// A wrap that implies more than 2^31 counts between two readings is taken
// for a reset, as is a reset from a count near the top to one near zero
// taken for a wrap: the two cannot be told apart from the counts alone.
struct CounterDelta {
    CounterStep step = CounterStep::Rise;
    std::uint64_t increase = 0;  // meaningless after a reset
};
CounterDelta CompareCounts(std::uint32_t previous, std::uint32_t current);

// A lamp that changed between two consecutive good readings of a device.
enum class LampKind { Break, ShortCircuit, LimitSwitch };
const char* LampKindName(LampKind kind);  // "break", "short_circuit", "limit_switch"

struct LampEvent {
    std::uint8_t address = 0;
    WallClock::time_point at;  // when the reading that saw the change began
    LampKind kind = LampKind::Break;
    int number = 0;            // channel 1..16 or limit switch 1..4
    bool on = false;
};

// The lamps of `after` that differ from `before`, breaks first, then short
// circuits, then limit switches, each by number.
std::vector<LampEvent> LampChanges(const Reading& before, const Reading& after, std::uint8_t address,
                                   WallClock::time_point at);

// One reading of one device with what was learned from its predecessors.
struct DeviceReading {
    std::uint8_t address = 0;
    std::uint64_t sequence = 0;          // 1, 2, 3 ... per device, every reading
    WallClock::time_point at;            // when the device's cycle began
    Reading reading;
    bool good() const { return reading.result == kErrOk; }
    // Counts per second since the previous good reading; none without one,
    // for a failed reading and for a reset channel.
    std::array<std::optional<double>, kChannels> rates{};
    std::array<CounterStep, kChannels> steps{};
    std::optional<double> rateIntervalS;  // seconds between the two counts
};

// Keeps the last good reading of every device.
class DeviceTracker {
public:
    // `countsAt` is when the counts arrived (steady clock), the base of the
    // rates; `at` is the wall-clock time stamped on the reading.
    DeviceReading add(std::uint8_t address, const Reading& reading, SteadyClock::time_point countsAt,
                      WallClock::time_point at, std::vector<LampEvent>& events);

private:
    struct Last {
        std::uint64_t sequence = 0;
        std::optional<Reading> good;
        SteadyClock::time_point countsAt;
    };
    std::map<std::uint8_t, Last> devices_;
};

}  // namespace lornit::plant
