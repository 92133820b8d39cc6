// The record's pure logic: counter steps and rates, totals and lamp
// events. No clock.
#include "plant/record/bus_poller.h"
#include "plant/record/device_tracker.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <fstream>

using namespace lornit::plant;
using lornit::Reading;
using namespace std::chrono_literals;

namespace {

TEST(CounterSteps, RiseWrapOrReset) {
    struct Case {
        std::uint32_t previous, current;
        CounterStep step;
        std::uint64_t increase;
    };
    const Case cases[] = {
        {100, 100, CounterStep::Rise, 0},
        {100, 250, CounterStep::Rise, 150},
        {0, 0xFFFFFFFFu, CounterStep::Rise, 0xFFFFFFFFu},
        {0xFFFFFFF0u, 0x10, CounterStep::Wrap, 0x20},            // passed the top
        {0xFFFFFFFFu, 0, CounterStep::Wrap, 1},
        {0x90000000u, 0x00000001u, CounterStep::Wrap, 0x70000001u},  // just under half the range
        {0x80000000u, 0, CounterStep::Reset, 0},                 // exactly half: no longer a wrap
        {1000, 10, CounterStep::Reset, 0},                       // restarted device
        {5, 4, CounterStep::Reset, 0},
    };
    for (const Case& c : cases) {
        const CounterDelta d = CompareCounts(c.previous, c.current);
        EXPECT_EQ(d.step, c.step) << c.previous << " -> " << c.current;
        if (c.step != CounterStep::Reset) {
            EXPECT_EQ(d.increase, c.increase) << c.previous << " -> " << c.current;
        }
    }
}

Reading Good(std::uint32_t count0, std::uint32_t count1) {
    Reading r;
    r.countsRead = r.statusRead = r.limitsRead = true;
    r.counts[0] = count0;
    r.counts[1] = count1;
    return r;
}

TEST(DeviceTracker, RatesFollowTheLastGoodReadingOfTheSameDevice) {
    DeviceTracker tracker;
    std::vector<LampEvent> events;
    const SteadyClock::time_point t0{};
    const WallClock::time_point w0{};

    auto first = tracker.add(1, Good(1000, 0xFFFFFF00u), t0, w0, events);
    EXPECT_EQ(first.seq, 1u);
    EXPECT_FALSE(first.rates[0]);  // nothing to compare with yet
    EXPECT_FALSE(first.rateIntervalS);

    // Another device in between has its own history.
    auto other = tracker.add(2, Good(5, 5), t0 + 100ms, w0, events);
    EXPECT_EQ(other.seq, 1u);
    EXPECT_FALSE(other.rates[0]);

    // A failed reading: numbered, no rates, and not the base of the next.
    Reading failed;
    failed.result = kErrNoReply;
    auto lost = tracker.add(1, failed, t0 + 250ms, w0, events);
    EXPECT_EQ(lost.seq, 2u);
    EXPECT_FALSE(lost.rates[0]);

    auto second = tracker.add(1, Good(1500, 0x100), t0 + 500ms, w0, events);
    EXPECT_EQ(second.seq, 3u);
    ASSERT_TRUE(second.rateIntervalS);
    EXPECT_DOUBLE_EQ(*second.rateIntervalS, 0.5);
    EXPECT_DOUBLE_EQ(second.rates[0].value(), 1000.0);     // 500 counts in 0.5 s
    EXPECT_DOUBLE_EQ(second.rates[1].value(), 1024.0);     // wrapped: 0x200 counts in 0.5 s
    EXPECT_EQ(second.steps[1], CounterStep::Wrap);
    EXPECT_DOUBLE_EQ(second.rates[2].value(), 0.0);

    // A fall is held until the next reading confirms it as a reset.
    auto third = tracker.add(1, Good(7, 0x180), t0 + 1500ms, w0, events);
    EXPECT_EQ(third.steps[0], CounterStep::Suspect);
    EXPECT_FALSE(third.rates[0]);
    EXPECT_DOUBLE_EQ(third.rates[1].value(), 128.0);
    auto confirmed = tracker.add(1, Good(12, 0x180), t0 + 2000ms, w0, events);
    EXPECT_EQ(confirmed.steps[0], CounterStep::Reset);
    EXPECT_FALSE(confirmed.rates[0]);  // unknown across a reset
    EXPECT_TRUE(events.empty());

    // The reset count is the base from now on.
    auto fourth = tracker.add(1, Good(22, 0x180), t0 + 3000ms, w0, events);
    EXPECT_DOUBLE_EQ(fourth.rates[0].value(), 10.0);
}

// Totals: every rise and wrap added, a reset's new count added, a failed
// reading carrying the last totals; never smaller than before.
TEST(DeviceTotals, GrowByEveryRiseWrapAndResetAndNeverShrink) {
    DeviceTracker tracker;
    std::vector<LampEvent> events;
    struct Step {
        std::uint32_t count;  // channel 1; -1 for a failed reading
        std::uint64_t total;
        CounterStep step;
    };
    const Step steps[] = {
        {4'294'967'000u, 0, CounterStep::Rise},             // the series begins: 0
        {4'294'967'290u, 290, CounterStep::Rise},
        {0xFFFFFFFFu, 290, CounterStep::Rise},              // failed: the last totals
        {875u, 290 + 5 + 1 + 875, CounterStep::Wrap},       // 4294967290 -> 875 is 881 counts
        {875u, 1171, CounterStep::Rise},
        {40u, 1171, CounterStep::Suspect},                  // lower: held
        {45u, 1171 + 45, CounterStep::Reset},               // confirmed: started again and counted 45
        {1'000'045u, 1216 + 1'000'000, CounterStep::Rise},
    };
    std::uint64_t before = 0;
    SteadyClock::time_point t{};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        Reading r = Good(s.count, 7);
        if (s.count == 0xFFFFFFFFu) {
            r = Reading{};
            r.result = kErrNoReply;
        }
        t += 1s;
        const ReadingRecord rec = tracker.add(1, r, t, WallClock::time_point{}, events);
        ASSERT_TRUE(rec.totals) << i;
        EXPECT_EQ((*rec.totals)[0], s.total) << i;
        EXPECT_EQ((*rec.totals)[1], 0u) << i << ": a channel standing still";
        EXPECT_EQ(rec.steps[0], s.step) << i;
        EXPECT_GE((*rec.totals)[0], before) << i;
        before = (*rec.totals)[0];
        EXPECT_EQ(rec.series, i == 0 ? SeriesStart::First : SeriesStart::Continued) << i;
    }
    // Before a device's first good reading there is no series.
    Reading failed;
    failed.result = kErrChecksum;
    EXPECT_FALSE(tracker.add(2, failed, t, WallClock::time_point{}, events).totals);
}

Reading Named(const char* id, std::uint32_t count0) {
    Reading r = Good(count0, 0);
    r.id = QString::fromUtf8(id);
    r.idRead = true;
    return r;
}

// A series kept by a store: the first reading after the pause is compared
// with the stored counts (the device went on counting), unless another
// device answers at the address.
TEST(DeviceTotals, AStoredSeriesGoesOnUnlessAnotherDeviceAnswers) {
    DeviceTracker tracker;
    std::vector<LampEvent> events;
    SeriesState stored;
    stored.id = QStringLiteral("A-1");
    stored.lastCounts[0] = 0xFFFFFF00u;
    stored.lastCounts[1] = 100;
    stored.totals[0] = 1000;
    stored.totals[1] = 5;
    tracker.resume(1, stored);
    tracker.resume(2, stored);
    tracker.resume(3, SeriesState{});  // stored before its identification was ever read
    const auto add = [&](std::uint8_t address, const Reading& r) {
        return tracker.add(address, r, SteadyClock::time_point{} + 1h, WallClock::time_point{}, events);
    };

    Reading same = Named("A-1", 0x100);
    same.counts[1] = 50;
    const ReadingRecord on = add(1, same);
    EXPECT_EQ(on.series, SeriesStart::Continued);
    EXPECT_EQ((*on.totals)[0], 1000u + 0x200u) << "wrapped while nobody read it";
    EXPECT_EQ((*on.totals)[1], 5u) << "a fall is held";
    EXPECT_EQ(on.steps[0], CounterStep::Wrap);
    EXPECT_EQ(on.steps[1], CounterStep::Suspect);
    EXPECT_FALSE(on.rates[0]) << "no time base from before the pause";
    same.counts[1] = 60;
    const ReadingRecord reset = add(1, same);
    EXPECT_EQ((*reset.totals)[1], 5u + 60u) << "reset while nobody read it, confirmed";
    EXPECT_EQ(reset.steps[1], CounterStep::Reset);

    const ReadingRecord other = add(2, Named("B-7", 0x100));
    EXPECT_EQ(other.series, SeriesStart::Replaced);
    EXPECT_EQ(other.replacedId, QStringLiteral("A-1"));
    EXPECT_EQ(*other.totals, (std::array<std::uint64_t, 16>{})) << "a new series starts at 0";
    EXPECT_EQ(other.steps[0], CounterStep::Rise);

    // In one run: the same device after a failure goes on, another one not.
    Reading failed;
    failed.result = kErrNoReply;
    add(2, failed);
    EXPECT_EQ(add(2, Named("B-7", 0x180)).series, SeriesStart::Continued);
    add(2, failed);
    Reading unnamed = Good(0x190, 0);  // its identification could not be read: no telling
    const ReadingRecord quiet = add(2, unnamed);
    EXPECT_EQ(quiet.series, SeriesStart::Continued);
    EXPECT_EQ((*quiet.totals)[0], 0x90u);
    add(2, failed);
    const ReadingRecord third = add(2, Named("C-9", 3));
    EXPECT_EQ(third.series, SeriesStart::Replaced);
    EXPECT_EQ(third.replacedId, QStringLiteral("B-7"));

    // A series without an identification takes the first one read.
    EXPECT_EQ(add(3, Named("D-1", 10)).series, SeriesStart::Continued);
    add(3, failed);
    EXPECT_EQ(add(3, Named("E-2", 11)).series, SeriesStart::Replaced);
}

TEST(DeviceTracker, EveryLampChangeBetweenGoodReadingsIsOneEvent) {
    DeviceTracker tracker;
    std::vector<LampEvent> events;
    const WallClock::time_point at = WallClock::time_point{} + 5s;
    Reading a = Good(0, 0);
    a.breaks[2] = true;  // already on at the first reading: no event
    tracker.add(4, a, {}, at, events);
    EXPECT_TRUE(events.empty());

    Reading b = a;
    b.breaks[2] = false;
    b.shorts[15] = true;
    b.limits[0] = true;
    tracker.add(4, b, {}, at, events);

    Reading failed;  // all lamps "off" in a failed reading: not a change
    failed.result = kErrChecksum;
    tracker.add(4, failed, {}, at, events);
    tracker.add(4, b, {}, at, events);  // same again: nothing

    Reading c = b;
    c.limits[0] = false;
    tracker.add(4, c, {}, at + 1s, events);

    struct Expected {
        LampKind kind;
        int number;
        bool on;
    };
    const Expected expected[] = {
        {LampKind::Break, 3, false},
        {LampKind::ShortCircuit, 16, true},
        {LampKind::LimitSwitch, 1, true},
        {LampKind::LimitSwitch, 1, false},
    };
    ASSERT_EQ(events.size(), std::size(expected));
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].address, 4);
        EXPECT_EQ(events[i].kind, expected[i].kind) << i;
        EXPECT_EQ(events[i].number, expected[i].number) << i;
        EXPECT_EQ(events[i].on, expected[i].on) << i;
    }
    EXPECT_EQ(events[3].at, at + 1s);
}

}  // namespace
