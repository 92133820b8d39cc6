#include "device_tracker.h"

namespace lornit::plant {

namespace {

constexpr std::uint64_t kCounterRange = std::uint64_t{1} << 32;

void Compare(const bool* before, const bool* after, int n, LampKind kind, std::uint8_t address,
             WallClock::time_point at, std::vector<LampEvent>& out) {
    for (int i = 0; i < n; ++i) {
        if (before[i] != after[i]) {
            out.push_back({address, at, kind, i + 1, after[i]});
        }
    }
}

}  // namespace

CounterDelta CompareCounts(std::uint32_t previous, std::uint32_t current) {
    if (current >= previous) {
        return {CounterStep::Rise, std::uint64_t{current} - previous};
    }
    const std::uint64_t wrapped = kCounterRange - previous + current;
    if (wrapped < kCounterRange / 2) {
        return {CounterStep::Wrap, wrapped};
    }
    return {CounterStep::Reset, 0};
}

const char* LampKindName(LampKind kind) {
    switch (kind) {
        case LampKind::Break: return "break";
        case LampKind::ShortCircuit: return "short_circuit";
        case LampKind::LimitSwitch: return "limit_switch";
    }
    return "?";
}

std::vector<LampEvent> LampChanges(const Reading& before, const Reading& after, std::uint8_t address,
                                   WallClock::time_point at) {
    std::vector<LampEvent> out;
    Compare(before.breaks.data(), after.breaks.data(), kChannels, LampKind::Break, address, at, out);
    Compare(before.shorts.data(), after.shorts.data(), kChannels, LampKind::ShortCircuit, address, at, out);
    Compare(before.limits.data(), after.limits.data(), kLimitSwitches, LampKind::LimitSwitch, address, at, out);
    return out;
}

ReadingRecord DeviceTracker::add(std::uint8_t address, const Reading& reading, SteadyClock::time_point countsAt,
                                 WallClock::time_point at, std::vector<LampEvent>& events) {
    // A good reading of a cycle that asked for the identity replaces it,
    // with nothing where a text could not be read: the device that answers
    // now may not be the one that answered before.
    if (needsIdentity(address) && reading.result == kErrOk) {
        Last& fresh = devices_[address];
        fresh.id = reading.idRead ? std::optional<QString>(reading.id) : std::nullopt;
        fresh.version = reading.versionRead ? std::optional<QString>(reading.version) : std::nullopt;
    }
    Last& last = devices_[address];
    ReadingRecord out;
    out.line = line_;
    out.address = address;
    out.seq = ++last.sequence;
    out.at = at;
    out.reading = reading;
    out.id = last.id;
    out.version = last.version;
    out.steps.fill(CounterStep::Rise);
    out.channels = channelMap_.channels(line_.name, address);
    last.lastFailed = !out.good();
    if (!out.good()) {
        if (last.series) {
            out.totals = last.series->totals;
        }
        return out;
    }
    // Another identification than the series was read with: another device
    // answers, and its counts have nothing to do with the series' ones. A
    // cycle that could not read it cannot tell, and the series goes on.
    if (last.series && reading.idRead && last.series->id && *last.series->id != reading.id) {
        out.series = SeriesStart::Replaced;
        out.replacedId = last.series->id;
        last.series.reset();
    }
    if (!last.series) {
        if (out.series != SeriesStart::Replaced) {
            out.series = SeriesStart::First;
        }
        last.series = SeriesState{};
        last.series->lastCounts = reading.counts;
    }
    SeriesState& series = *last.series;
    if (reading.idRead) {
        series.id = reading.id;
    }
    // Rates need the previous counts' time, which only this run knows.
    const bool rated = last.good && out.series == SeriesStart::Continued;
    const double seconds = rated ? std::chrono::duration<double>(countsAt - last.countsAt).count() : 0.0;
    if (rated) {
        out.rateIntervalS = seconds;
    }
    for (std::size_t c = 0; c < kChannels; ++c) {
        const CounterDelta d = CompareCounts(series.lastCounts[c], reading.counts[c]);
        out.steps[c] = d.step;
        // After a reset the device counted the new count since it started
        // again; what it counted between the last reading and the reset is
        // beyond anyone's knowledge.
        series.totals[c] += d.step == CounterStep::Reset ? reading.counts[c] : d.increase;
        if (rated && d.step != CounterStep::Reset && seconds > 0) {
            out.rates[c] = static_cast<double>(d.increase) / seconds;
        }
    }
    series.lastCounts = reading.counts;
    out.totals = series.totals;
    if (last.good) {
        const auto changes = LampChanges(*last.good, reading, address, at);
        events.insert(events.end(), changes.begin(), changes.end());
    }
    last.good = reading;
    last.countsAt = countsAt;
    return out;
}

void DeviceTracker::resume(std::uint8_t address, SeriesState series) {
    devices_[address].series = std::move(series);
}

void DeviceTracker::resumeSequence(std::uint8_t address, std::uint64_t seq) {
    devices_[address].sequence = seq;
}

bool DeviceTracker::needsIdentity(std::uint8_t address) const {
    const auto it = devices_.find(address);
    return it == devices_.end() || !it->second.good || it->second.lastFailed;
}

}  // namespace lornit::plant
