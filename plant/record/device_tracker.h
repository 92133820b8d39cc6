// What a plant's monitoring wants from consecutive readings of one device:
// the rate of every count, whether a count wrapped or the device was reset,
// the lamps that changed, and a sequence number that shows a gap when a
// reading went missing on its way.
#pragma once

#include "plant/record/channel_map.h"
#include "plant/record/reading_record.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace lornit::plant {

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

// The most counts a channel counting at most `maxRate` a second may add in
// `seconds`: with room for the timing of the readings (the counts are
// latched when the device answers, a little before they arrive), a quarter
// more and half a second.
std::uint64_t MostCounts(double maxRate, double seconds);
// A change plausible only over more time than this (after a gap in the
// readings, or at the first reading after a restart) is held until the
// next reading confirms it; or over more than kPromptIntervals times the
// shortest time between two good readings of the device in the run, where
// that is longer (a slow polling interval).
inline constexpr double kPromptSeconds = 60;
inline constexpr double kPromptIntervals = 3;
// While a device's identification is unknown, its cycle asks for it again
// every this many readings.
inline constexpr int kIdentityEvery = 10;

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

// A device's series of totals as a store keeps it between runs: the
// identification it was read with (none if it never was), the counts of its
// last good reading and the totals up to them.
struct SeriesState {
    std::optional<QString> id;
    std::array<std::uint32_t, kChannels> lastCounts{};
    std::array<std::uint64_t, kChannels> totals{};
};

// Keeps, per device, its last good reading, its identity and its series of
// totals, and turns each new reading into a record.
class DeviceTracker {
public:
    explicit DeviceTracker(LineInfo line = {}) : line_(std::move(line)) {}

    // `countsAt` is when the counts arrived (steady clock), the base of the
    // rates; `at` is the wall-clock time stamped on the reading. A reading
    // whose identification or version was read sets the device's identity.
    ReadingRecord add(std::uint8_t address, const Reading& reading, SteadyClock::time_point countsAt,
                      WallClock::time_point at, std::vector<LampEvent>& events);

    // Whether the next cycle of `address` should read the identification and
    // version: before its first good reading, after it failed (it may be
    // another device that answers now), and every kIdentityEvery readings
    // while the identification has not been read.
    bool needsIdentity(std::uint8_t address) const;

    // Carries on the series a store kept for `address`: its next good
    // reading is compared with the stored counts, so what the device counted
    // while nobody read it is added, unless another device answers now.
    // `lastMs` is when the stored counts were read (UTC ms): the time the
    // device had to count them. Unknown, or later than the next reading,
    // the next reading is taken as made at once after it.
    void resume(std::uint8_t address, SeriesState series, std::optional<std::int64_t> lastMs = std::nullopt);
    // Numbers the readings of `address` on from `seq` (the last one a store
    // kept), so that a restart neither repeats nor skips a number.
    void resumeSequence(std::uint8_t address, std::uint64_t seq);

    // What the channel map says of each device: every record carries its
    // device's entries from then on.
    void setChannelMap(ChannelMap map) { channelMap_ = std::move(map); }

    const LineInfo& line() const { return line_; }

private:
    // What the totals rule keeps of one channel besides the series' count.
    struct Channel {
        std::optional<SteadyClock::time_point> at;  // when the series' count was read
        std::optional<std::uint32_t> before;        // the count the series took before it
        SteadyClock::time_point beforeAt;
        std::optional<std::uint32_t> suspect;       // held, not yet decided
        SteadyClock::time_point suspectAt;
    };
    struct Last {
        std::uint64_t sequence = 0;
        std::uint64_t identityAskedAt = 0;  // the sequence number of the last cycle that asked
        std::array<Channel, kChannels> channels{};
        std::array<std::uint64_t, kChannels> glitches{};  // misreads dropped in this run, per channel
        std::optional<std::int64_t> resumedMs;  // the stored counts' time, until the first good reading
        std::optional<double> shortestS;  // between two good readings in this run
        std::optional<Reading> good;
        bool lastFailed = false;
        SteadyClock::time_point countsAt;
        std::optional<QString> id;
        std::optional<QString> version;
        std::optional<SeriesState> series;
    };
    // One channel of a good reading: the totals rule.
    void count(std::size_t c, Last& last, ReadingRecord& out, SteadyClock::time_point countsAt,
               std::optional<double> seconds);

    LineInfo line_;
    ChannelMap channelMap_;
    std::map<std::uint8_t, Last> devices_;
};

}  // namespace lornit::plant
