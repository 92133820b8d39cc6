// The totals rule against a model of the device: its true counters (wrapping
// mod 2^32, reset to 0), what it truly counted, and readings that misread
// without changing the counters, come short, fail, or come after a restart
// of the program. Whatever the sequence, a channel's total never exceeds
// what the device counted (but for a reset just below the top, which reads
// as a wrap), and falls short of it by no more than what it counted around
// its resets (docs/record.md, "Totals").
#include "plant/record/device_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace lornit::plant;
using lornit::kChannels;
using lornit::Reading;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kRange = std::uint64_t{1} << 32;

// What a sequence does between two readings, and what the reading shows.
enum class Ev {
    Read,         // counts, and reads them right
    Reset,        // the device starts again from 0 within the interval
    MisreadDown,  // the reading shows lower counts on some channels
    MisreadUp,    // far higher than any input can count
    MisreadZero,  // all zero
    Misread4e9,   // 4000000000
    Short,        // the counts reply came short: its tail reads as zero
    Fail,         // no reply
    Restart,      // the program stops and starts again `gap` seconds later, resumed from the store
    RestartBlind, // likewise, with the time of the stored reading unknown
};

struct Event {
    Ev kind = Ev::Read;
    int gap = 0;  // Restart: seconds without readings
};

struct Model {
    explicit Model(std::uint64_t seed) : random(seed) {
        std::uniform_int_distribution<std::uint32_t> start;
        std::uniform_int_distribution<std::uint32_t> rate(0, 500'000);  // below the default maximum
        for (int c = 0; c < kChannels; ++c) {
            const auto i = static_cast<std::size_t>(c);
            counter[i] = c < 4 ? static_cast<std::uint32_t>(kRange - 1 - rate(random) * 3) : start(random);
            rates[i] = c == 5 ? 0 : c < 8 ? rate(random) : rate(random) / 1000;
        }
        tracker = std::make_unique<DeviceTracker>();
    }

    // Counts during `seconds`, a part of it before a reset when `reset`.
    void elapse(int seconds, bool reset) {
        steady += std::chrono::seconds(seconds);
        wall += std::chrono::seconds(seconds);
        for (std::size_t c = 0; c < kChannels; ++c) {
            const std::uint64_t n = rates[c] * static_cast<std::uint64_t>(seconds);
            truth[c] += started ? n : 0;
            window[c] += n;
            if (reset) {
                counter[c] = static_cast<std::uint32_t>(n / 3);  // what it counted after starting again
            } else {
                counter[c] = static_cast<std::uint32_t>((counter[c] + n) % kRange);
            }
        }
    }

    // A misread value for a channel whose last accepted count was `prev`,
    // or none where that value would be within reach of a pulse input.
    std::optional<std::uint32_t> misread(Ev kind, std::uint32_t prev) {
        switch (kind) {
            case Ev::MisreadDown: {
                if (prev == 0) {
                    return std::nullopt;
                }
                std::uniform_int_distribution<std::uint32_t> d(1, prev);
                const std::uint32_t by = d(random);
                return by < kRange - 100'000'000 ? std::optional(prev - by) : std::nullopt;
            }
            case Ev::MisreadUp: {
                std::uniform_int_distribution<std::uint32_t> x(100'000'000, 2'000'000'000);
                return static_cast<std::uint32_t>((prev + x(random)) % kRange);
            }
            case Ev::MisreadZero: return prev < kRange - 100'000'000 ? std::optional<std::uint32_t>(0) : std::nullopt;
            case Ev::Misread4e9:
                return prev < 3'900'000'000u || prev > 4'000'000'000u ? std::optional<std::uint32_t>(4'000'000'000u)
                                                                      : std::nullopt;
            default: return std::nullopt;
        }
    }

    void step(const Event& e) {
        if (e.kind == Ev::Restart || e.kind == Ev::RestartBlind) {
            elapse(e.gap, false);
            if (e.kind == Ev::RestartBlind) {
                // Nothing tells how long it was: what was counted meanwhile
                // may be lost.
                for (std::size_t c = 0; c < kChannels; ++c) {
                    bound[c] += rates[c] * static_cast<std::uint64_t>(e.gap + 2);
                }
            }
            auto next = std::make_unique<DeviceTracker>();
            if (lastGood) {
                SeriesState s{std::nullopt, lastGood->seriesCounts, *lastGood->totals};
                next->resume(1, s,
                             e.kind == Ev::Restart
                                 ? std::optional<std::int64_t>(
                                       std::chrono::duration_cast<std::chrono::milliseconds>(lastGood->at.time_since_epoch())
                                           .count())
                                 : std::nullopt);
            }
            tracker = std::move(next);
            // The program's steady clock starts anew.
            steady += 1h;
            read(Ev::Read);
            return;
        }
        const bool reset = e.kind == Ev::Reset;
        if (reset) {
            // What it counted from the reading before to the second good
            // reading after may go uncounted.
            resetReadingsLeft = 2;
            // A reset just below the top reads as a wrap (docs/record.md):
            // it may add the distance to the top.
            for (std::size_t c = 0; c < kChannels; ++c) {
                over[c] += accepted[c] > kRange - 100'000'000 ? kRange - accepted[c] : 0;
            }
        }
        elapse(1, reset);
        read(e.kind);
    }

    void read(Ev kind) {
        Reading r;
        r.countsRead = r.statusRead = r.limitsRead = true;
        r.counts = counter;
        if (kind == Ev::Fail) {
            r.result = kErrNoReply;
        } else if (kind == Ev::Short) {
            r.countsShort = true;
            std::fill(r.counts.begin() + 8, r.counts.end(), 0u);
        } else if (kind != Ev::Read && kind != Ev::Reset) {
            for (std::size_t c = 0; c < kChannels; ++c) {
                if (const auto bad = misread(kind, accepted[c])) {
                    r.counts[c] = *bad;
                }
            }
        }
        std::vector<LampEvent> events;
        const ReadingRecord rec = tracker->add(1, r, steady, wall, events);
        const bool whole = rec.good() && (kind == Ev::Read || kind == Ev::Reset);
        if (rec.good()) {
            lastGood = rec;
        }
        if (whole) {
            started = true;
            accepted = counter;
            if (resetReadingsLeft > 0 && --resetReadingsLeft == 0) {
                for (std::size_t c = 0; c < kChannels; ++c) {
                    bound[c] += window[c];
                }
            }
            if (resetReadingsLeft == 0) {
                window.fill(0);
            }
        }
        if (rec.totals) {
            totals = *rec.totals;
        }
        for (std::size_t c = 0; c < kChannels; ++c) {
            ASSERT_LE(totals[c], truth[c] + over[c]) << "channel " << c + 1 << ": counted more than the device did";
        }
    }

    void expectWithinBound(const std::string& what) const {
        for (std::size_t c = 0; c < kChannels; ++c) {
            EXPECT_LE(totals[c], truth[c] + over[c]) << what << ", channel " << c + 1;
            EXPECT_LE(truth[c] - std::min(truth[c], totals[c]), bound[c]) << what << ", channel " << c + 1 << ": lost more than the bound";
        }
    }

    std::mt19937_64 random;
    std::array<std::uint32_t, kChannels> counter{};
    std::array<std::uint64_t, kChannels> rates{};
    std::array<std::uint64_t, kChannels> truth{};   // counted since the first good reading
    std::array<std::uint64_t, kChannels> bound{};   // what the rule may lose
    std::array<std::uint64_t, kChannels> over{};    // what a reset taken for a wrap may add
    std::array<std::uint64_t, kChannels> window{};  // counted since the last good reading
    std::array<std::uint32_t, kChannels> accepted{};
    std::array<std::uint64_t, kChannels> totals{};
    int resetReadingsLeft = 0;
    bool started = false;
    std::optional<ReadingRecord> lastGood;
    std::unique_ptr<DeviceTracker> tracker;
    SteadyClock::time_point steady = SteadyClock::time_point{} + 1h;
    WallClock::time_point wall = WallClock::time_point{} + std::chrono::seconds(1'800'000'000);
};

void Play(Model& m, std::vector<Event> events, const std::string& what) {
    // Two plain readings at the end decide whatever is still held.
    events.insert(events.begin(), Event{Ev::Read});
    events.push_back({Ev::Read});
    events.push_back({Ev::Read});
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(what + ", event " + std::to_string(i));
        m.step(events[i]);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
    EXPECT_GT(m.truth[0], 0u) << what << ": the device counted";
    m.expectWithinBound(what);
}

TEST(TotalsRule, EachKindOfEventAgainstTheDeviceModel) {
    const Event r{Ev::Read};
    const struct {
        const char* name;
        std::vector<Event> events;
        bool exact;  // nothing is lost: the total is the device's increase
    } cases[] = {
        {"plain counting across wraps", {r, r, r, r, r, r}, true},
        {"a misread lower", {r, {Ev::MisreadDown}, r, r}, true},
        {"a misread far higher", {r, {Ev::MisreadUp}, r, r}, true},
        {"an all-zero reading", {r, {Ev::MisreadZero}, r, r}, true},
        {"a reading of 4000000000", {r, {Ev::Misread4e9}, r, r}, true},
        {"two misreads in a row", {r, {Ev::MisreadUp}, {Ev::MisreadDown}, r, r}, true},
        {"a misread after a failure", {r, {Ev::Fail}, {Ev::Misread4e9}, {Ev::Fail}, r}, true},
        {"short replies", {r, {Ev::Short}, r, {Ev::Short}, {Ev::Short}, r}, true},
        {"failed readings", {r, {Ev::Fail}, {Ev::Fail}, r}, true},
        {"a reset", {r, r, {Ev::Reset}, r, r}, false},
        {"a reset, then a failure", {r, {Ev::Reset}, {Ev::Fail}, r, r}, false},
        {"a restart after 10 s", {r, {Ev::Restart, 10}, r, r}, true},
        {"a restart after half an hour", {r, {Ev::Restart, 1800}, r, r}, true},
        {"a restart with the time unknown", {r, {Ev::RestartBlind, 600}, r, r}, false},
        {"a restart just after a misread", {r, {Ev::MisreadZero}, {Ev::Restart, 30}, r, r}, true},
        {"a restart just after a reset", {r, {Ev::Reset}, {Ev::Restart, 30}, r, r}, false},
    };
    for (const auto& c : cases) {
        for (const std::uint64_t seed : {1u, 2u, 3u}) {
            Model m(seed);
            Play(m, c.events, c.name);
            if (c.exact) {
                EXPECT_EQ(m.totals, m.truth) << c.name << ", seed " << seed;
            }
        }
    }
}

// Random sequences of every event, seeded so that a failure repeats. A
// misread, a reset or a restart is followed by two good readings before
// the next one, so that each is judged on its own; the bound for events
// closer together is not what this checks.
TEST(TotalsRule, RandomSequencesNeverCountMoreThanTheDeviceAndLoseOnlyAtResets) {
    const Ev rare[] = {Ev::Reset, Ev::MisreadDown, Ev::MisreadUp, Ev::MisreadZero, Ev::Misread4e9, Ev::Restart};
    for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
        std::mt19937_64 random(seed * 7919);
        std::uniform_int_distribution<int> pick(0, 99);
        std::uniform_int_distribution<int> which(0, static_cast<int>(std::size(rare)) - 1);
        std::uniform_int_distribution<int> gap(1, 1800);
        std::vector<Event> events;
        int quiet = 0;
        for (int i = 0; i < 40; ++i) {
            const int p = pick(random);
            if (p < 8) {
                events.push_back({Ev::Fail});
            } else if (p < 14) {
                events.push_back({Ev::Short});
            } else if (p < 40 && quiet == 0) {
                const Ev kind = rare[which(random)];
                events.push_back({kind, kind == Ev::Restart ? gap(random) : 0});
                quiet = 2;
            } else {
                events.push_back({Ev::Read});
                quiet = std::max(0, quiet - 1);
            }
        }
        Model m(seed);
        Play(m, events, "seed " + std::to_string(seed));
        if (HasFailure()) {
            return;  // one failing sequence is enough to read
        }
    }
}

// The cases that were wrong by millions: each adds what the device
// counted, or nothing, and the held count is a glitch.
TEST(TotalsRule, OneBadReadingAddsNothing) {
    const struct {
        const char* name;
        std::vector<std::uint32_t> counts;  // channel 1, a second apart
        std::uint64_t total;
        std::uint64_t glitches;
    } cases[] = {
        {"a step back of 10", {1'000'000, 999'990, 1'000'010}, 10, 1},
        {"a step back of 1000 at 2e9", {2'000'000'000, 1'999'999'000, 2'000'000'100}, 100, 1},
        {"4e9 between normal ones", {1'000, 4'000'000'000u, 1'005}, 5, 1},
        {"an all-zero reading", {1'000'000, 0, 1'000'005}, 5, 1},
        {"a confirmed reset", {1'000'000, 5, 15}, 15, 0},
        {"a confirmed jump", {1'000, 3'000'000'000u, 3'000'000'010u}, 10, 0},
        // Within reach, so taken; when the counts come back to where they
        // were, the series goes on from there and adds no more.
        {"a misread within reach", {1'000'000, 1'000'500, 1'000'010, 1'000'020}, 500 + 10, 1},
    };
    for (const auto& c : cases) {
        DeviceTracker tracker;
        std::vector<LampEvent> events;
        SteadyClock::time_point t{};
        ReadingRecord rec;
        for (const std::uint32_t count : c.counts) {
            Reading r;
            r.countsRead = true;
            r.counts[0] = count;
            t += 1s;
            rec = tracker.add(1, r, t, WallClock::time_point{}, events);
        }
        EXPECT_EQ((*rec.totals)[0], c.total) << c.name;
        EXPECT_EQ(rec.glitches[0], c.glitches) << c.name;
    }
}

// One count held: the record says which, the totals and the series' counts
// stay, the glitch is said in the record that decided it.
TEST(TotalsRule, AHeldCountIsShownAndDecidedOnce) {
    DeviceTracker tracker;
    std::vector<LampEvent> events;
    SteadyClock::time_point t{};
    const auto add = [&](std::uint32_t c3) {
        Reading r;
        r.countsRead = true;
        r.counts[2] = c3;
        t += 1s;
        return tracker.add(1, r, t, WallClock::time_point{}, events);
    };
    add(500);
    add(600);
    const ReadingRecord held = add(4'000'000'000u);
    EXPECT_EQ(held.steps[2], CounterStep::Suspect);
    EXPECT_EQ((*held.totals)[2], 100u);
    EXPECT_EQ(held.seriesCounts[2], 600u);
    EXPECT_FALSE(held.rates[2]);
    EXPECT_TRUE(held.newGlitches.empty());
    const ReadingRecord decided = add(700);
    EXPECT_EQ((*decided.totals)[2], 200u);
    ASSERT_EQ(decided.newGlitches.size(), 1u);
    EXPECT_EQ(decided.newGlitches[0].channel, 3);
    EXPECT_EQ(decided.newGlitches[0].dropped, 4'000'000'000u);
    EXPECT_EQ(decided.newGlitches[0].kept, 600u);
    EXPECT_EQ(decided.glitches[2], 1u);
    EXPECT_TRUE(add(800).newGlitches.empty());
}

// A channel map's lower maximum: what that channel cannot count in the time
// is held, without a map the same rise is taken.
TEST(TotalsRule, AChannelsOwnMaximumRate) {
    std::string error;
    const auto map = ChannelMap::Parse("[1]\n1 = slow; 1; ; 100\n", error);
    ASSERT_TRUE(map) << error;
    for (const bool mapped : {false, true}) {
        DeviceTracker tracker;
        if (mapped) {
            tracker.setChannelMap(*map);
        }
        std::vector<LampEvent> events;
        Reading r;
        r.countsRead = true;
        r.counts[0] = r.counts[1] = 1000;
        tracker.add(1, r, SteadyClock::time_point{} + 1s, WallClock::time_point{}, events);
        r.counts[0] = r.counts[1] = 1000 + 5000;  // 5000 in a second
        const ReadingRecord rec = tracker.add(1, r, SteadyClock::time_point{} + 2s, WallClock::time_point{}, events);
        EXPECT_EQ(rec.steps[0], mapped ? CounterStep::Suspect : CounterStep::Rise) << mapped;
        EXPECT_EQ(rec.steps[1], CounterStep::Rise) << "a channel the map leaves alone";
    }
}

// Polling every five minutes a channel that counts near its maximum: each
// rise is taken at once; after a restart the first one, which only the
// time since the stored reading explains, waits for the next reading and
// is then added whole, without a glitch.
TEST(TotalsRule, ASlowIntervalIsNoGapAndARestartsRiseIsConfirmed) {
    std::string error;
    const auto map = ChannelMap::Parse("[1]\n1 = slow; 1; ; 100\n", error);
    ASSERT_TRUE(map) << error;
    DeviceTracker tracker;
    tracker.setChannelMap(*map);
    std::vector<LampEvent> events;
    SteadyClock::time_point t{};
    WallClock::time_point w{std::chrono::seconds(1'800'000'000)};
    std::uint32_t count = 1000;
    const auto read = [&](DeviceTracker& k, int seconds) {
        t += std::chrono::seconds(seconds);
        w += std::chrono::seconds(seconds);
        count += 80 * static_cast<std::uint32_t>(seconds);
        Reading r;
        r.countsRead = true;
        r.counts[0] = count;
        return k.add(1, r, t, w, events);
    };
    ReadingRecord rec = read(tracker, 0);
    for (int i = 0; i < 4; ++i) {
        rec = read(tracker, 300);
        EXPECT_EQ(rec.steps[0], CounterStep::Rise) << i;
    }
    EXPECT_EQ((*rec.totals)[0], 4u * 300 * 80);
    DeviceTracker restarted;
    restarted.setChannelMap(*map);
    restarted.resume(1, {std::nullopt, rec.seriesCounts, *rec.totals},
                     std::chrono::duration_cast<std::chrono::milliseconds>(w.time_since_epoch()).count());
    t += 1h;  // another run's steady clock
    const ReadingRecord held = read(restarted, 310);
    EXPECT_EQ(held.steps[0], CounterStep::Suspect);
    const ReadingRecord after = read(restarted, 300);
    EXPECT_EQ((*after.totals)[0], (4u * 300 + 310 + 300) * 80);
    EXPECT_EQ(after.glitches[0], 0u);
    EXPECT_EQ(read(restarted, 300).steps[0], CounterStep::Rise);
}

// The identification is asked for until it is known, every kIdentityEvery
// readings; once known, a device with other texts starts a new series.
TEST(TotalsRule, TheIdentityIsAskedForUntilKnown) {
    DeviceTracker tracker;
    std::vector<LampEvent> events;
    SteadyClock::time_point t{};
    std::uint32_t count = 1000;
    const auto add = [&](const char* id) {
        Reading r;
        r.countsRead = true;
        r.counts[0] = count += 10;
        if (id != nullptr) {
            r.id = QString::fromLatin1(id);
            r.idRead = true;
        }
        t += 1s;
        return tracker.add(1, r, t, WallClock::time_point{}, events);
    };
    ASSERT_TRUE(tracker.needsIdentity(1));
    add(nullptr);  // its first identity cycle got no texts
    std::vector<int> asked;
    for (int i = 1; i <= 25; ++i) {
        const bool ask = tracker.needsIdentity(1);
        if (ask) {
            asked.push_back(i);
        }
        add(nullptr);
    }
    EXPECT_EQ(asked, (std::vector<int>{10, 20})) << "every 10 readings while unknown";
    for (int i = 0; i < kIdentityEvery && !tracker.needsIdentity(1); ++i) {
        add(nullptr);
    }
    ASSERT_TRUE(tracker.needsIdentity(1));
    EXPECT_EQ(add("A-1").series, SeriesStart::Continued);
    for (int i = 0; i < 30; ++i) {
        EXPECT_FALSE(tracker.needsIdentity(1)) << "known: not asked again while it answers";
        add(nullptr);
    }
    // Swapped without a failed reading in between: its counts are another
    // device's, held and not added until its identity is asked again...
    count = 3'500'000'000u;
    const ReadingRecord swapped = add(nullptr);
    EXPECT_EQ(swapped.steps[0], CounterStep::Suspect);
    EXPECT_LT((*swapped.totals)[0], 10'000u) << "not merged into the old series";
    // ...and the next cycle that asks with other texts starts a new series.
    Reading failed;
    failed.result = kErrNoReply;
    tracker.add(1, failed, t += 1s, WallClock::time_point{}, events);
    ASSERT_TRUE(tracker.needsIdentity(1));
    const ReadingRecord other = add("B-2");
    EXPECT_EQ(other.series, SeriesStart::Replaced);
    EXPECT_EQ(other.replacedId, QStringLiteral("A-1"));
}

}  // namespace
