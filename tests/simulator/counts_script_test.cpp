// A device's one-off events at its own counts requests, and the record of
// what it truly counted: each event at its request and only there, the
// integrators untouched by what a reply shows, and the truth a reader's
// totals are compared with.
#include "simulator/device_model.h"
#include "simulator/live_values.h"
#include "tests/support/frames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace frames = lornit::test::frames;

using namespace lornit::sim;
using frames::Bytes;

namespace {

// The one address the fixture's device answers; every request here is built for it, and TruthLines
// prints it as the "address" field.
constexpr std::uint8_t kAddress = 3;

// A Counts with every channel set to v, for expected replies where all sixteen channels move
// alike.
Counts Uniform(std::uint32_t v) {
    Counts c{};
    c.fill(v);
    return c;
}

Increase Filled(std::uint64_t v) {
    Increase i{};
    i.fill(v);
    return i;
}

// One device at kAddress with every channel starting at 1000; each test adds its own events and
// per-request steps.
class CountsScriptTest : public ::testing::Test {
protected:
    CountsScriptTest() {
        dev.update([](DeviceState& s) {
            s.address = kAddress;
            s.counts = Uniform(1000);
        });
    }

    // The reply to one request, empty when the device is silent.
    Bytes ask(const Bytes& request) {
        // receive yields one entry per request it cut from the bytes, and a silent device still
        // gives an entry with no reply, so this expects exactly one and turns silence into empty
        // bytes.
        const auto answers = dev.receive(request.data(), request.size());
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() || !answers[0].reply ? Bytes{} : answers[0].reply->bytes;
    }
    // A counts request: the counts of a whole reply, or nothing (with the
    // data bytes it carried) when the reply was short.
    std::optional<Counts> counts(std::size_t* carried = nullptr) {
        // Reads 64 bytes from 0x0400, the sixteen 4-byte channels; a whole reply is 6 header
        // bytes, 64 data bytes and a checksum, 71 in all, and byte 5 holds the data length.
        const Bytes reply = ask(frames::memoryRequest(kAddress, 0x0400, 64));
        EXPECT_GE(reply.size(), 7u);
        if (carried != nullptr) {
            *carried = reply.size() >= 7 ? reply[5] : 0;
        }
        // Anything but 71 bytes, such as a short reply carrying 32 data bytes (39 bytes), is
        // reported as no counts rather than decoded.
        if (reply.size() != 7 + 64u) {
            return std::nullopt;
        }
        Counts c{};
        for (std::size_t i = 0; i < 16; ++i) {
            // Channel i sits at bytes 6 + 4i to 9 + 4i, most significant first; channel 1 is bytes
            // 6 to 9.
            c[i] = static_cast<std::uint32_t>(reply[6 + 4 * i] << 24 | reply[7 + 4 * i] << 16 |
                                              reply[8 + 4 * i] << 8 | reply[9 + 4 * i]);
        }
        return c;
    }
    // Events are keyed by the number of the counts request they fire on, counted from 1; other
    // requests do not advance that number.
    void events(std::vector<CountsEvent> e) { dev.setEvents(std::move(e)); }

    DeviceModel dev;
};

CountsEvent At(int request, CountsEvent::Kind kind) {
    CountsEvent e;
    e.request = request;
    e.kind = kind;
    return e;
}

// channels is a bit mask with bit 0 for channel 1, so 0b101 picks channels 1 and 3; change and
// value say how the shown count differs from the true one.
CountsEvent GlitchAt(int request, std::uint16_t channels, CountsEvent::Change change, std::uint32_t value) {
    CountsEvent e = At(request, CountsEvent::Kind::Glitch);
    e.channels = channels;
    e.change = change;
    e.value = value;
    return e;
}

TEST_F(CountsScriptTest, EachEventComesAtItsOwnCountsRequestAndOnlyThere) {
    CountsEvent shortReply = At(2, CountsEvent::Kind::ShortReply);
    shortReply.bytes = 32;
    CountsEvent noId = At(5, CountsEvent::Kind::NoId);
    noId.times = 2;
    events({shortReply, GlitchAt(3, 0b101, CountsEvent::Change::Down, 1001), At(4, CountsEvent::Kind::Reset), noId});
    // Every counts request adds 10 to each channel before replying, whether or not the reply is
    // whole.
    dev.countPerRequest(Uniform(10));

    EXPECT_EQ(counts(), Uniform(1010));
    // Other requests do not count: the status, the spare byte, the identification.
    EXPECT_FALSE(ask(frames::registerRequest(kAddress, 0x22, 4)).empty());
    EXPECT_FALSE(ask(frames::memoryRequest(kAddress, 0x0600, 1)).empty());
    EXPECT_FALSE(ask(frames::idRequest(kAddress)).empty());
    // Counts request 2 is the short one: the device still steps to 1020 but sends only 32 of the
    // 64 data bytes.
    std::size_t carried = 0;
    EXPECT_EQ(counts(&carried), std::nullopt);
    EXPECT_EQ(carried, 32u) << "a good frame with half the count bytes";

    // Request 3 steps to 1030 and the glitch shows 1030 - 1001 = 29 on channels 1 and 3.
    Counts glitched = Uniform(1030);
    glitched[0] = 1030u - 1001u;
    glitched[2] = 1030u - 1001u;
    EXPECT_EQ(counts(), glitched) << "channels 1 and 3 down by 1001";
    EXPECT_EQ(counts(), Uniform(10)) << "started again from 0, then counted its step";
    EXPECT_EQ(counts(), Uniform(20)) << "the glitch was in the reply only";

    // Request 5 armed NoId with times 2: the next two identification and two version requests go
    // unanswered while a memory read still answers, and after that both kinds answer again.
    EXPECT_TRUE(ask(frames::idRequest(kAddress)).empty());
    EXPECT_TRUE(ask(frames::versionRequest(kAddress)).empty());
    EXPECT_TRUE(ask(frames::idRequest(kAddress)).empty());
    EXPECT_FALSE(ask(frames::memoryRequest(kAddress, 0x0500, 4)).empty());
    EXPECT_TRUE(ask(frames::versionRequest(kAddress)).empty());
    EXPECT_FALSE(ask(frames::idRequest(kAddress)).empty()) << "two of each, then it answers again";
    EXPECT_FALSE(ask(frames::versionRequest(kAddress)).empty());
    EXPECT_EQ(counts(), Uniform(30));
}

TEST_F(CountsScriptTest, AGoneDeviceAnswersNothingForItsSpellThenGoesOn) {
    // Gone at counts request 2 for 3 requests of any kind: request 2, the identification and
    // request 3 go unanswered, yet the counter steps at each counts request, so request 4 shows
    // 1004.
    CountsEvent gone = At(2, CountsEvent::Kind::Gone);
    gone.times = 3;
    events({gone});
    dev.countPerRequest(Uniform(1));
    EXPECT_EQ(counts(), Uniform(1001));
    EXPECT_TRUE(ask(frames::memoryRequest(kAddress, 0x0400, 64)).empty());
    EXPECT_TRUE(ask(frames::idRequest(kAddress)).empty());
    EXPECT_TRUE(ask(frames::memoryRequest(kAddress, 0x0400, 64)).empty());
    EXPECT_EQ(counts(), Uniform(1004)) << "it counted on meanwhile";
    EXPECT_FALSE(ask(frames::idRequest(kAddress)).empty());
}

TEST_F(CountsScriptTest, GlitchesDownToAndUpShowInTheReplyAndWrapLikeTheCounter) {
    // No per-request step here, so every channel stays at 1000. Down 2000 wraps to 2^32 - 1000 =
    // 4,294,966,296; To sets the shown value outright; Up 4,294,966,296 on channel 2 gives 1000 +
    // 2^32 - 1000, which wraps to 0.
    events({GlitchAt(1, 0b1, CountsEvent::Change::Down, 2000), GlitchAt(2, 0x8000, CountsEvent::Change::To, 0),
            GlitchAt(3, 0xFFFF, CountsEvent::Change::To, 4'000'000'000u),
            GlitchAt(4, 0b10, CountsEvent::Change::Up, 4'294'966'296u)});
    EXPECT_EQ((*counts())[0], 4'294'966'296u) << "1000 down by 2000";
    EXPECT_EQ((*counts())[15], 0u);
    EXPECT_EQ(*counts(), Uniform(4'000'000'000u));
    const Counts up = *counts();
    EXPECT_EQ(up[1], 0u) << "1000 up by 2^32 - 1000 is 0 again";
    EXPECT_EQ(up[0], 1000u);
    EXPECT_EQ(*counts(), Uniform(1000));
    EXPECT_EQ(dev.state().counts, Uniform(1000));
}

TEST_F(CountsScriptTest, ReplacedDeviceHasItsOwnTextsCountsAndTruth) {
    // Replace at counts request 3 puts a new device in place: channel 1 (mask 0b1) starts at
    // 3,500,000,000, the other channels at 0, with its own id and version texts.
    CountsEvent replace = At(3, CountsEvent::Kind::Replace);
    replace.channels = 0b1;
    replace.value = 3'500'000'000u;
    replace.idText = "NEW";
    replace.versionText = "v9";
    dev.update([](DeviceState& s) {
        s.idText = "OLD";
        s.versionText = "v1";
    });
    events({replace});
    dev.countPerRequest(Uniform(5));
    counts();
    counts();
    // Request 3 is the new device's first: 0 + 5 on most channels and 3,500,000,000 + 5 on channel
    // 1.
    Counts fresh = Uniform(5);
    fresh[0] = 3'500'000'005u;
    EXPECT_EQ(counts(), fresh);
    counts();
    const Bytes id = ask(frames::idRequest(kAddress));
    EXPECT_EQ(std::string(id.begin() + 6, id.end() - 1), "NEW");

    // One DeviceTruth per device that stood at the address, each with its span of counts requests
    // and its own rise; the new one's runs from 3,500,000,005 to 3,500,000,010.
    const std::vector<DeviceTruth> truth = dev.truth();
    ASSERT_EQ(truth.size(), 2u);
    EXPECT_EQ(truth[0].idText, "OLD");
    EXPECT_EQ(truth[0].versionText, "v1");
    EXPECT_EQ(truth[0].firstRequest, 1);
    EXPECT_EQ(truth[0].lastRequest, 2);
    EXPECT_EQ(truth[0].increase, Filled(5)) << "read at 1005 and 1010";
    EXPECT_EQ(truth[1].idText, "NEW");
    EXPECT_EQ(truth[1].firstRequest, 3);
    EXPECT_EQ(truth[1].lastRequest, 4);
    EXPECT_EQ(truth[1].increase[0], 5u) << "its own rise only, from its first whole reply";
}

// The truth a reader is measured against: from the first whole counts reply
// to the last, short and glitched replies settling nothing, resets cutting
// segments, and what was counted after the last reply that showed it and
// before a reset marked unread.
TEST_F(CountsScriptTest, TheTruthIsWhatAReaderOfEveryWholeReplyCanKnowPlusWhatNoneCould) {
    // A short reply with no count bytes at all: request 3 settles nothing, like the glitched
    // request 4.
    CountsEvent shortReply = At(3, CountsEvent::Kind::ShortReply);
    shortReply.bytes = 0;
    events({shortReply, GlitchAt(4, 0xFFFF, CountsEvent::Change::To, 0), At(6, CountsEvent::Kind::Reset)});
    dev.count(Uniform(500));  // before any reply: no reader's rise
    counts();                 // 1: 1500, the base
    dev.count(Uniform(7));
    counts();                 // 2: 1507
    dev.count(Uniform(1));
    counts();                 // 3: short
    dev.count(Uniform(1));
    counts();                 // 4: glitched
    dev.count(Uniform(1));
    counts();                 // 5: 1510, whole
    dev.count(Uniform(4));    // never shown: the reset comes first
    EXPECT_EQ(counts(), Uniform(0));  // 6: the reset
    dev.count(Uniform(9));
    EXPECT_EQ(counts(), Uniform(9));  // 7
    dev.count(Uniform(100));          // after the last reply: nobody saw it

    const std::vector<DeviceTruth> truth = dev.truth();
    ASSERT_EQ(truth.size(), 1u);
    const DeviceTruth& t = truth[0];
    EXPECT_EQ(t.wholeReplies, 5) << "1, 2, 5, 6 and 7";
    EXPECT_EQ(t.lastRequest, 7);
    EXPECT_EQ(t.lastShown, Uniform(9));
    // The reset records the counts just before it, 1510 shown at request 5 plus the unseen 4 =
    // 1514, and those 4 as unread.
    ASSERT_EQ(t.resets.size(), 1u);
    EXPECT_EQ(t.resets[0].request, 6);
    EXPECT_EQ(t.resets[0].counts, Uniform(1514));
    EXPECT_EQ(t.resets[0].unread, Filled(4));
    ASSERT_EQ(t.segments.size(), 2u);
    EXPECT_EQ(t.segments[0], Filled(14)) << "1500 to 1514, the unread 4 included";
    EXPECT_EQ(t.segments[1], Filled(9));
    // The segments add to 14 + 9 = 23; the 100 counted after request 7 belongs to none.
    EXPECT_EQ(t.increase, Filled(23));

    // TruthLines writes the records as JSON for the address and ends with a newline; the checks
    // rely on the field order it writes.
    const std::string lines = TruthLines(kAddress, truth);
    EXPECT_EQ(lines.rfind("{\"address\":3,\"id\":\"", 0), 0u) << lines;
    EXPECT_NE(lines.find("\"whole_replies\":5,\"last_counts\":[9,9,"), std::string::npos) << lines;
    EXPECT_NE(lines.find("\"resets\":[{\"request\":6,\"counts\":[1514,"), std::string::npos) << lines;
    EXPECT_EQ(lines.back(), '\n');
}

// lornit-sim's devices counting per request: the same step at every counts
// request whenever it comes, and no longer with time.
TEST(CountsPerRequest, TheLiveDevicesCountTheirStepAtEachCountsRequestOnly) {
    std::vector<std::unique_ptr<DeviceModel>> devices;
    devices.push_back(std::make_unique<DeviceModel>());
    std::chrono::steady_clock::time_point now{};
    // The clock callback returns now, so the test moves time by hand.
    LiveDevices live(devices, 3, [&] { return now; });
    live.countPerRequest();
    const Counts start = devices[0]->state().counts;
    now += std::chrono::seconds(10);
    live.tick();
    EXPECT_EQ(devices[0]->state().counts, start) << "time counts nothing";
    // A counts request to address 1, which a default DeviceModel answers as the identification
    // example shows, must add exactly one step per channel.
    const Bytes request = frames::memoryRequest(1, 0x0400, 64);
    devices[0]->receive(request.data(), request.size());
    const Counts step = LiveValues::stepPerRequest();
    EXPECT_EQ(devices[0]->state().counts[0], start[0] + step[0]);
    EXPECT_EQ(step[13], 1u) << "half a pulse a second is one a request";
    EXPECT_EQ(step[3], 0u) << "the channels that stand still still do";
}

}  // namespace
