// The one record of a reading. Every output — the text table, CSV, JSON
// lines, the MQTT state — is written from it, so a reading looks the same
// whether one address was asked for or a whole bus, once or in polling.
// Its fields, their order, types and units are listed in docs/record.md.
#pragma once

#include "device_link/read_cycle.h"
#include "device_link/reading_time.h"

#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lornit::plant {

using lornit::SteadyClock;
using lornit::WallClock;

// How a channel's count moved since the previous good reading.
enum class CounterStep {
    Rise,     // the same or higher: the difference is the increase
    Wrap,     // lower, explained by the 32-bit counter passing 4294967295
    Reset,    // the device's count started again (confirmed): the series goes on from the new count
    Suspect,  // a fall or a jump no pulse input can make: held until the next reading decides
};

// A count the series did not take: read once, and then the device's
// counts went on from another one.
struct Glitch {
    int channel = 0;            // 1..16
    std::uint32_t dropped = 0;  // the count that was not the device's
    std::uint32_t kept = 0;     // the count the series goes on from
};

// How a reading stands to its device's series of totals (docs/store.md).
enum class SeriesStart {
    Continued,  // the totals carry on from the device's previous good reading
    First,      // the device's first good reading (in this run, or in the store): totals from 0
    Replaced,   // another device answers at the address (its identification changed): totals from 0
};

// One topic level made from free text (a port name, a host name): no
// wildcard, no level separator, no control characters. A leading "/dev/"
// goes, other '/' become '_': "/dev/serial/by-id/x" is "serial_by-id_x".
// A line is named so when no name is given.
std::string TopicLevel(const std::string& text);

// Whether `name` can name a line as given: one topic level, not empty, of
// printable characters without '/', '+', '#' or blanks.
bool IsLineName(const std::string& name);

// How fast a channel may count when the channel map gives no maximum: no
// pulse input of the device counts faster.
inline constexpr double kDefaultMaxRate = 1'000'000;

// What the channel map says of one channel of one device. A channel the map
// does not name has an empty name and unit and a weight of 1.
struct ChannelInfo {
    std::string name;    // shown beside the channel's number
    std::string unit;    // of the scaled value: "m³", "kWh"
    double weight = 1;   // what one count is worth in `unit`
    bool mapped = false; // the map has an entry for this channel
    // The weight exactly as written, weightUnits / 10^weightDecimals, so
    // that scaled totals come out exact to the last decimal (a double's
    // product would drift: 12345 * 0.01 is 123.45000000000002).
    std::uint64_t weightUnits = 1;
    int weightDecimals = 0;
    // The fastest the channel's input can count, counts per second; none
    // for the default (kDefaultMaxRate).
    std::optional<double> maxRate = std::nullopt;
};

// Which line a reading came from.
struct LineInfo {
    std::string name;  // the line's name in topics and records (--line)
    std::string port;  // the system name the port is opened by
    std::int32_t speed = 0;
};

struct ReadingRecord {
    LineInfo line;
    std::uint8_t address = 0;
    std::uint64_t seq = 0;    // 1, 2, 3 ... per device and run, every reading
    WallClock::time_point at;  // when the device's cycle began
    // The result and the values the cycle reached (the *Read flags say
    // which).
    Reading reading;
    // The device's identification and version as last read from it; none
    // while they have not been read.
    std::optional<QString> id;
    std::optional<QString> version;
    // Counts per second since the previous good reading; none without one,
    // for a failed reading and for a reset channel.
    std::array<std::optional<double>, kChannels> rates{};
    std::array<CounterStep, kChannels> steps{};
    // The counts the series goes on from: this reading's, but for a channel
    // held as suspect, whose count before stays (the store keeps these).
    std::array<std::uint32_t, kChannels> seriesCounts{};
    // Per channel, the counts read and dropped as misreads since the run
    // began; and the ones this reading decided.
    std::array<std::uint64_t, kChannels> glitches{};
    std::vector<Glitch> newGlitches;
    std::optional<double> rateIntervalS;  // seconds between the two counts
    // What each channel counted since the device's series began, wraps and
    // resets included; none before its first good reading. A failed reading
    // carries the totals of the last good one.
    std::optional<std::array<std::uint64_t, kChannels>> totals;
    SeriesStart series = SeriesStart::Continued;  // for a good reading
    std::optional<QString> replacedId;            // with Replaced: the identification before
    // The channel map's entries for the device (all unmapped without a map).
    std::array<ChannelInfo, kChannels> channels{};

    bool good() const { return reading.result == kErrOk; }
};

}  // namespace lornit::plant
