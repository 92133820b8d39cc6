#include "plant/record/device_tracker.h"

#include <algorithm>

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

std::uint64_t MostCounts(double maxRate, double seconds) {
    const double most = maxRate * (1.25 * std::max(0.0, seconds) + 0.5);
    // Beyond the counter's range any count is within reach.
    return most >= static_cast<double>(kCounterRange) ? kCounterRange : static_cast<std::uint64_t>(most);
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
    const bool asked = needsIdentity(address);
    Last& last = devices_[address];
    ReadingRecord out;
    out.line = line_;
    out.address = address;
    out.seq = ++last.sequence;
    out.at = at;
    out.reading = reading;
    // A reply shorter than asked left zeros where the device's bytes were,
    // one longer than asked answered something else: none of that block,
    // and no counts, are the device's.
    out.reading.result = ReadingResult(reading);
    if (out.reading.result == kErrShortReply || out.reading.result == kErrLongReply) {
        out.reading.countsRead = false;
        out.reading.statusRead = out.reading.statusRead && !reading.statusUntrusted();
        out.reading.limitsRead = out.reading.limitsRead && !reading.limitsUntrusted();
    }
    if (asked) {
        last.identityAskedAt = out.seq;
        // A good reading of a cycle that asked for the identity replaces it,
        // with nothing where a text could not be read: the device that
        // answers now may not be the one that answered before.
        if (out.good()) {
            last.id = reading.idRead ? std::optional<QString>(reading.id) : std::nullopt;
            last.version = reading.versionRead ? std::optional<QString>(reading.version) : std::nullopt;
        }
    }
    out.id = last.id;
    out.version = last.version;
    out.steps.fill(CounterStep::Rise);
    out.channels = channelMap_.channels(line_.name, address);
    last.lastFailed = !out.good();
    if (!out.good()) {
        if (last.series) {
            out.totals = last.series->totals;
            out.seriesCounts = last.series->lastCounts;
        }
        out.glitches = last.glitches;
        return out;
    }
    // Another identification than the series was read with: another device
    // answers, and its counts have nothing to do with the series' ones. A
    // cycle that could not read it cannot tell, and the series goes on
    // under the totals rule.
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
        last.resumedMs.reset();
        last.channels = {};
    }
    SeriesState& series = *last.series;
    if (reading.idRead) {
        series.id = reading.id;
    }
    // The stored counts were read at resumedMs: the time since is the
    // device's to count in. Unknown or in the future (a clock set back),
    // the reading counts as made at once after them, which holds any
    // change beyond the timing slack for the next reading to confirm.
    std::chrono::milliseconds sinceStored{0};
    if (last.resumedMs) {
        const auto atMs = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
        sinceStored = std::chrono::milliseconds(std::max<std::int64_t>(0, atMs - *last.resumedMs));
    }
    for (Channel& ch : last.channels) {
        if (!ch.at) {
            ch.at = countsAt - std::chrono::duration_cast<SteadyClock::duration>(sinceStored);
        }
    }
    last.resumedMs.reset();
    // Rates need the previous counts' time, which only this run knows.
    const bool rated = last.good && out.series == SeriesStart::Continued;
    std::optional<double> seconds;
    if (rated) {
        seconds = std::chrono::duration<double>(countsAt - last.countsAt).count();
        out.rateIntervalS = *seconds;
        if (*seconds > 0) {
            last.shortestS = std::min(*seconds, last.shortestS.value_or(*seconds));
        }
    }
    for (std::size_t c = 0; c < kChannels; ++c) {
        count(c, last, out, countsAt, seconds);
    }
    out.seriesCounts = series.lastCounts;
    out.totals = series.totals;
    out.glitches = last.glitches;
    if (last.good) {
        const auto changes = LampChanges(*last.good, reading, address, at);
        events.insert(events.end(), changes.begin(), changes.end());
    }
    last.good = reading;
    last.countsAt = countsAt;
    return out;
}

void DeviceTracker::count(std::size_t c, Last& last, ReadingRecord& out, SteadyClock::time_point countsAt,
                          std::optional<double> seconds) {
    SeriesState& series = *last.series;
    Channel& ch = last.channels[c];
    const std::uint32_t now = out.reading.counts[c];
    const std::uint32_t old = series.lastCounts[c];
    const double maxRate = out.channels[c].maxRate.value_or(kDefaultMaxRate);
    const auto secondsTo = [](SteadyClock::time_point from, SteadyClock::time_point to) {
        return std::max(0.0, std::chrono::duration<double>(to - from).count());
    };
    // A move from `from` to `to` that a pulse input can make in the time
    // between: a rise or a wrap within the channel's rate. Taken at once
    // only within kPromptSeconds (or a few polling intervals); a longer
    // time needs a second reading.
    const double promptS = std::max(kPromptSeconds, kPromptIntervals * last.shortestS.value_or(0.0));
    const auto plausible = [&](std::uint32_t from, SteadyClock::time_point fromAt, std::uint32_t to,
                               SteadyClock::time_point toAt, bool prompt) -> std::optional<CounterDelta> {
        const CounterDelta d = CompareCounts(from, to);
        double span = secondsTo(fromAt, toAt);
        if (prompt) {
            span = std::min(span, promptS);
        }
        if (d.step == CounterStep::Reset || d.increase > MostCounts(maxRate, span)) {
            return std::nullopt;
        }
        return d;
    };
    const auto take = [&](std::uint64_t increase, CounterStep step, std::uint32_t from, SteadyClock::time_point fromAt) {
        series.totals[c] += increase;
        series.lastCounts[c] = now;
        ch.before = from;
        ch.beforeAt = fromAt;
        ch.at = countsAt;
        ch.suspect.reset();
        out.steps[c] = step;
    };
    const auto glitch = [&](std::uint32_t dropped, std::uint32_t kept) {
        ++last.glitches[c];
        out.newGlitches.push_back({static_cast<int>(c) + 1, dropped, kept});
    };

    // Goes on from the series' count: the usual case, and a held count
    // that was a misread.
    if (const auto d = plausible(old, *ch.at, now, countsAt, true)) {
        if (ch.suspect) {
            // Unless it lies on the way from the series' count to this one:
            // then it was the device's, held only for the time it took.
            const bool onTheWay = plausible(old, *ch.at, *ch.suspect, ch.suspectAt, false) &&
                                  plausible(*ch.suspect, ch.suspectAt, now, countsAt, true);
            if (!onTheWay) {
                glitch(*ch.suspect, old);
            }
        } else if (seconds && *seconds > 0) {
            out.rates[c] = static_cast<double>(d->increase) / *seconds;
        }
        take(d->increase, d->step, old, *ch.at);
        return;
    }
    // Goes on from the held count: the device's count is that one now.
    if (ch.suspect) {
        if (const auto d = plausible(*ch.suspect, ch.suspectAt, now, countsAt, true)) {
            const std::uint32_t held = *ch.suspect;
            const SteadyClock::time_point heldAt = ch.suspectAt;
            std::uint64_t increase = d->increase;
            CounterStep step = CounterStep::Reset;
            if (const auto up = plausible(old, *ch.at, held, heldAt, false)) {
                // A rise that only a long gap explains, now confirmed.
                increase += up->increase;
                step = up->step;
            } else if (held < old && ch.before && plausible(*ch.before, ch.beforeAt, held, heldAt, false)) {
                // Back where the count before the series' one leads: that
                // one was the misread (what it added cannot be taken back,
                // as totals only grow), not the fall.
                glitch(old, held);
                step = CounterStep::Rise;
            } else if (held < old && held <= MostCounts(maxRate, secondsTo(*ch.at, heldAt))) {
                // The device started again and counted `held` since.
                increase += held;
            }
            // Otherwise a jump no input could count: the series goes on
            // from the new count without it.
            take(increase, step, held, heldAt);
            return;
        }
        glitch(*ch.suspect, old);
    }
    ch.suspect = now;
    ch.suspectAt = countsAt;
    out.steps[c] = CounterStep::Suspect;
}

void DeviceTracker::resume(std::uint8_t address, SeriesState series, std::optional<std::int64_t> lastMs) {
    Last& last = devices_[address];
    last.series = std::move(series);
    last.resumedMs = lastMs && *lastMs > 0 ? lastMs : std::nullopt;
    last.channels = {};
}

void DeviceTracker::resumeSequence(std::uint8_t address, std::uint64_t seq) {
    devices_[address].sequence = seq;
}

bool DeviceTracker::needsIdentity(std::uint8_t address) const {
    const auto it = devices_.find(address);
    if (it == devices_.end() || !it->second.good || it->second.lastFailed) {
        return true;
    }
    const Last& last = it->second;
    return !last.id && last.sequence + 1 - last.identityAskedAt >= static_cast<std::uint64_t>(kIdentityEvery);
}

}  // namespace lornit::plant
