// The plant integration's pure logic: counter steps and
// rates, lamp events, the round schedule, the outbound queue, topics and
// broker addresses, and the JSON a reading becomes. No clock, no broker.
#include "plant/publish/mqtt_config.h"
#include "plant/publish/outbound_queue.h"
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

Outbound Msg(int n) { return {"t", std::to_string(n), false, 0}; }

std::vector<std::string> Payloads(OutboundQueue& q, std::size_t window) {
    std::vector<std::string> out;
    while (Outbound* m = q.nextToSend(window)) {
        out.push_back(m->payload);
        q.sent(*m, static_cast<int>(out.size()) + 1000);
    }
    return out;
}

TEST(OutboundQueue, EntriesLeaveOnlyWhenAcknowledgedAndGoOutAgainInOrder) {
    OutboundQueue q(100, 1 << 20);
    for (int i = 1; i <= 5; ++i) {
        q.push(Msg(i));
    }
    // At most three waiting for their acknowledgement.
    int mid = 0;
    std::vector<int> mids;
    while (Outbound* m = q.nextToSend(3)) {
        q.sent(*m, ++mid);
        mids.push_back(mid);
    }
    EXPECT_EQ(mids.size(), 3u);
    EXPECT_TRUE(q.acknowledged(2));  // out of order is fine
    EXPECT_FALSE(q.acknowledged(2));
    EXPECT_FALSE(q.acknowledged(0));
    EXPECT_EQ(q.size(), 4u);
    // The connection breaks: 1 and 3 were not acknowledged and lead again.
    q.connectionLost();
    EXPECT_EQ(Payloads(q, 10), (std::vector<std::string>{"1", "3", "4", "5"}));
    EXPECT_EQ(q.dropped(), 0u);
}

TEST(OutboundQueue, OverflowDropsTheOldestByCountAndBySize) {
    OutboundQueue q(3, 1 << 20);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(q.push(Msg(i)), 0u);
    }
    Outbound* first = q.nextToSend(1);
    q.sent(*first, 7);
    EXPECT_EQ(q.push(Msg(4)), 1u);  // "1" goes although it was sent
    EXPECT_EQ(q.inFlight(), 0u);
    EXPECT_FALSE(q.acknowledged(7));
    EXPECT_EQ(q.push(Msg(5)), 1u);
    EXPECT_EQ(q.dropped(), 2u);
    EXPECT_EQ(Payloads(q, 10), (std::vector<std::string>{"3", "4", "5"}));

    const std::size_t cost = OutboundQueue::Cost(Msg(1));
    OutboundQueue bySize(100, 2 * cost);
    for (int i = 1; i <= 4; ++i) {
        bySize.push(Msg(i));
    }
    EXPECT_EQ(bySize.size(), 2u);
    EXPECT_EQ(bySize.bytes(), 2 * cost);
    EXPECT_EQ(Payloads(bySize, 10), (std::vector<std::string>{"3", "4"}));
}

// Configs: one per topic waits, the newest payload; a thousand asks for the
// same configs are one message each; beyond its bounds a topic is refused,
// and what was in flight when the connection broke goes out again unless a
// newer payload for its topic waits.
TEST(LatestPerTopic, OneWaitingPerTopicTheNewestAndBounded) {
    LatestPerTopic lane(3, 1 << 20);
    for (int round = 0; round < 1000; ++round) {
        for (const char* t : {"a", "b", "c"}) {
            EXPECT_TRUE(lane.push(t, std::string(t) + std::to_string(round)));
        }
    }
    EXPECT_EQ(lane.size(), 3u);
    EXPECT_FALSE(lane.push("d", "d0")) << "a fourth topic is beyond the bound";
    EXPECT_EQ(lane.refused(), 1u);

    std::vector<std::string> sent;
    int mid = 0;
    while (Outbound* m = lane.nextToSend(2)) {
        EXPECT_TRUE(m->retain);
        sent.push_back(m->topic + "=" + m->payload);
        lane.sent(*m, ++mid);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"a=a999", "b=b999"})) << "two in flight at most";
    EXPECT_TRUE(lane.acknowledged(1));
    EXPECT_FALSE(lane.acknowledged(1));
    EXPECT_TRUE(lane.push("b", "b-new"));  // while "b" is in flight: waits again
    lane.connectionLost();
    sent.clear();
    while (Outbound* m = lane.nextToSend(10)) {
        sent.push_back(m->topic + "=" + m->payload);
        lane.sent(*m, ++mid);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"c=c999", "b=b-new"})) << "b999 is not sent again";
    for (int i = 3; i <= mid; ++i) {
        lane.acknowledged(i);
    }
    EXPECT_TRUE(lane.empty());

    const std::size_t cost = OutboundQueue::Cost({"t1", "x", true, 0});
    LatestPerTopic bySize(100, 2 * cost);
    EXPECT_TRUE(bySize.push("t1", "x"));
    EXPECT_TRUE(bySize.push("t2", "x"));
    EXPECT_FALSE(bySize.push("t3", "x"));
    EXPECT_FALSE(bySize.push("t1", "longer")) << "a bigger payload beyond the bytes";
    EXPECT_TRUE(bySize.push("t1", "y"));
}

// A store keeps a message until the queue is done with it: acknowledged or
// dropped. Messages without a key (no store) leave nothing to forget.
TEST(OutboundQueue, SaysWhichStoredMessagesLeft) {
    OutboundQueue q(3, 1 << 20);
    for (int i = 1; i <= 4; ++i) {
        Outbound m = Msg(i);
        m.key = i == 2 ? 0 : static_cast<std::uint64_t>(100 + i);
        q.push(std::move(m));  // the fourth pushes "1" out
    }
    EXPECT_EQ(q.takeDone(), (std::vector<std::uint64_t>{101}));
    Outbound* m = q.nextToSend(5);
    q.sent(*m, 1);  // "2", without a key
    m = q.nextToSend(5);
    q.sent(*m, 2);  // "3"
    EXPECT_TRUE(q.acknowledged(2));
    EXPECT_TRUE(q.acknowledged(1));
    EXPECT_EQ(q.takeDone(), (std::vector<std::uint64_t>{103}));
    EXPECT_TRUE(q.takeDone().empty()) << "each said once";
}

TEST(Topics, PortNamesBecomeOneSafeLevel) {
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/ttyUSB0", "ttyUSB0"},
        {"/dev/serial/by-id/usb-FTDI_A+B#1", "serial_by-id_usb-FTDI_A_B_1"},
        {"COM3", "COM3"},
        {"//x", "x"},
        {"/", "_"},
        {"a b\tc", "a_b_c"},
    };
    for (const auto& [port, level] : cases) {
        EXPECT_EQ(TopicLevel(port), level) << port;
    }
    const Topics t{"lornit/pc7/ttyUSB0"};
    EXPECT_EQ(t.state(5), "lornit/pc7/ttyUSB0/5/state");
    EXPECT_EQ(t.events(5), "lornit/pc7/ttyUSB0/5/events");
    EXPECT_EQ(t.availability(), "lornit/pc7/ttyUSB0/availability");

    std::string error;
    EXPECT_EQ(CheckTopicPrefix("plant/hall2/", error).value_or("?"), "plant/hall2");
    EXPECT_EQ(CheckTopicPrefix("цех/2", error).value_or("?"), "цех/2");
    // What libmosquitto refuses to send: control characters (C0, DEL, C1),
    // bytes that are not UTF-8, an overlong form, a surrogate, a noncharacter.
    for (const char* bad : {"", "/", "a/+/b", "a/#", "a//b", "/a", "a\x1b[2J", "a\rb", "a\x7f", "a\xc2\x85",
                            "a\xff", "a\xc0\xaf", "a\xed\xa0\x80", "a\xef\xbf\xbf", "a\xe2\x82"}) {
        EXPECT_FALSE(CheckTopicPrefix(bad, error)) << bad;
    }
}

TEST(BrokerUrl, SchemesPortsAndRefusals) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        bool tls;
    };
    const Case cases[] = {
        {"mqtt://broker.local", true, "broker.local", 1883, false},
        {"mqtt://10.0.0.5:11883/", true, "10.0.0.5", 11883, false},
        {"mqtts://broker", true, "broker", 8883, true},
        {"mqtts://[::1]:9000", true, "::1", 9000, true},
        {"mqtt://user:secret@broker", false, "", 0, false},  // would show in ps
        {"http://broker", false, "", 0, false},
        {"mqtt://", false, "", 0, false},
        {"mqtt://broker:", false, "", 0, false},
        {"mqtt://broker:70000", false, "", 0, false},
        {"mqtt://broker:1883/x", false, "", 0, false},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto a = ParseBrokerUrl(c.url, error);
        ASSERT_EQ(a.has_value(), c.ok) << c.url << ": " << error;
        if (a) {
            EXPECT_EQ(a->host, c.host) << c.url;
            EXPECT_EQ(a->port, c.port) << c.url;
            EXPECT_EQ(a->tls, c.tls) << c.url;
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find("secret"), std::string::npos);
        }
    }
}

TEST(Credentials, FileFormatAndItsPermissions) {
    const std::string path = ::testing::TempDir() + "plant_credentials";
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"# plant broker\nusername=hall2\npassword=p=w d\n", true},
        {"username=hall2\r\npassword=p=w d\r\n", true},
        {"username=hall2\n", false},
        {"username=hall2\npassword=p=w d\nhall2:secret\n", false},
    };
    for (const Case& c : cases) {
        std::ofstream(path) << c.text;
        std::string error, warning;
        ::chmod(path.c_str(), 0600);
        const auto got = ReadCredentialsFile(path, error, warning);
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        EXPECT_TRUE(warning.empty());
        if (got) {
            EXPECT_EQ(got->username, "hall2");
            EXPECT_EQ(got->password, "p=w d");
        } else {
            EXPECT_EQ(error.find("secret"), std::string::npos) << "a secret in a message";
        }
    }
    ::chmod(path.c_str(), 0644);
    std::string error, warning;
    EXPECT_TRUE(ReadCredentialsFile(path + "x", error, warning) == std::nullopt);
    std::ofstream(path) << "username=a\npassword=b\n";
    EXPECT_TRUE(ReadCredentialsFile(path, error, warning));
    EXPECT_NE(warning.find("chmod 600"), std::string::npos);
    std::remove(path.c_str());
}

}  // namespace
