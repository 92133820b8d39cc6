// The frame exchange and the port operations, driven through a scripted line
// in virtual time.
#include "device_link/Umod07.h"
#include "tests/support/fake_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace frames = lornit::test::frames;

using lornit::test::FakeLine;
using Op = FakeLine::Op;
using Bytes = std::vector<std::uint8_t>;

namespace {

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        lornit::test::FakeLink fresh({{1, "dev-one"}, {2, "dev-two"}});
        line = fresh.line;
        link = std::move(fresh.link);
    }
    void openPort(std::uint8_t number = 1, std::int32_t baud = 9600) {
        link->OpenPort(number, baud);
        ASSERT_EQ(link->ErrorCode, 0);
        line->events.clear();
    }
    // Builds the id request in TxFrame, as a request would, and runs it.
    void transactId(std::uint8_t address = 1) {
        link->TxFrame[3] = 0x00;
        link->TxFrame[4] = 0x00;
        link->TxFrame[5] = 0;
        link->Transact(address);
    }
    Bytes received(std::size_t n) const {
        return Bytes(link->RxFrame.begin(), link->RxFrame.begin() + static_cast<long>(n));
    }

    FakeLine* line = nullptr;
    std::unique_ptr<Tmod07> link;
};

Bytes junk(std::size_t n) { return Bytes(n, 0x5A); }
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes withBadChecksum(Bytes f) {
    f.back() ^= 0x01;
    return f;
}

const Bytes kAbc = {0xAA, 0x01, 0xFE, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63, 0x2D};

}  // namespace

TEST_F(LinkTest, NewObjectHasTheDefaults) {
    Tmod07 fresh(std::make_unique<FakeLine>());
    fresh.Init();
    EXPECT_EQ(fresh.PortOpen, 0);
    EXPECT_EQ(fresh.ErrorCode, 0);
    EXPECT_EQ(fresh.PortNumber, 0);
    EXPECT_EQ(fresh.BaudRate, 0);
    EXPECT_EQ(fresh.ReplyTimeout, 80u);
    EXPECT_EQ(fresh.RetryDelay, 200);
    EXPECT_EQ(fresh.RetryCount, 5u);
    EXPECT_EQ(fresh.ByteBudgetMs(), 108);
}

TEST_F(LinkTest, RequestFrameIsBuiltOnceAndSentWhole) {
    openPort();
    line->onWrite = [](FakeLine& l, const Bytes&, int) { l.arrive(frames::reply(1, 0, 0, {})); };
    transactId(1);
    ASSERT_EQ(link->ErrorCode, 0);
    ASSERT_EQ(line->count(Op::Write), 1);
    EXPECT_EQ(line->events[1].bytes, (Bytes{0x55, 0x01, 0xFE, 0x00, 0x00, 0x00, 0xAB}));
    // Purge first, then the write.
    EXPECT_EQ(line->events[0].op, Op::Purge);
}

struct ReceiveCase {
    const char* name;
    Bytes wire;
    int code;
    std::size_t consumed;  // bytes the receive took off the line
};

class ReceiveTest : public LinkTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(ReceiveTest, EndsWithTheRightCodeAfterTheRightByte) {
    const ReceiveCase& c = GetParam();
    openPort();
    line->arrive(c.wire, 1, 0.5);
    link->ReceiveFrame();
    EXPECT_EQ(link->ErrorCode, c.code);
    EXPECT_EQ(line->pending(), c.wire.size() - c.consumed);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ReceiveTest,
    ::testing::Values(
        ReceiveCase{"valid", kAbc, 0, 10},
        ReceiveCase{"junk_before_start", concat({0x00, 0xFF}, kAbc), 0, 12},
        ReceiveCase{"length_0", frames::reply(1, 0, 0, {}), 0, 7},
        ReceiveCase{"length_96", frames::reply(1, 0x0F, 1, Bytes(96, 0x11)), 0, 103},
        ReceiveCase{"start_byte_inside_data", frames::reply(1, 0, 0, {0xAA, 0xAA, 0x55}), 0, 10},
        ReceiveCase{"other_address_and_command", frames::reply(9, 0x33, 0x44, {1}), 0, 8},
        ReceiveCase{"length_97_stops_after_sixth", concat({0xAA, 1, 0xFE, 0, 0, 97}, Bytes(110, 0)), 3, 6},
        ReceiveCase{"length_255_stops_after_sixth", concat({0xAA, 1, 0xFE, 0, 0, 255}, kAbc), 3, 6},
        ReceiveCase{"complement_stops_after_third", concat({0xAA, 0x01, 0xFF}, Bytes{0, 0, 0, 0xFF}), 5, 3},
        ReceiveCase{"bad_checksum", withBadChecksum(kAbc), 4, 10},
        ReceiveCase{"cut_short", Bytes(kAbc.begin(), kAbc.begin() + 7), 2, 7},
        ReceiveCase{"nothing", {}, 2, 0},
        ReceiveCase{"hunt_skips_up_to_the_bound", concat(junk(kMaxSkippedBytes), kAbc), 0,
                    kMaxSkippedBytes + 10},
        ReceiveCase{"hunt_ends_past_the_bound", concat(junk(kMaxSkippedBytes + 1), kAbc), 2,
                    kMaxSkippedBytes + 1},
        ReceiveCase{"endless_junk_ends", junk(10000), 2, kMaxSkippedBytes + 1}),
    [](const ::testing::TestParamInfo<ReceiveCase>& p) { return std::string(p.param.name); });

TEST_F(LinkTest, SkippedBytesAreOverwrittenAndTheFrameLandsAtPositionZero) {
    openPort();
    line->arrive(concat({0x00, 0xFF}, kAbc));
    link->ReceiveFrame();
    ASSERT_EQ(link->ErrorCode, 0);
    EXPECT_EQ(received(10), kAbc);
}

TEST_F(LinkTest, EachByteHasItsOwnBudget) {
    struct Case {
        double firstDelay, gap;
        int code;
    };
    const Case cases[] = {
        {107, 0, 0},    // first byte just inside the budget after the write
        {109, 0, 2},    // first byte just late
        {1, 107, 0},    // every gap just inside: a slow reply still passes whole
        {1, 109, 2},
    };
    for (const Case& c : cases) {
        SetUp();
        openPort();
        line->arrive(kAbc, c.firstDelay, c.gap);
        link->ReceiveFrame();
        EXPECT_EQ(link->ErrorCode, c.code) << "first " << c.firstDelay << " gap " << c.gap;
    }
}

// Lines that misbehave slowly enough to keep every byte inside its budget:
// the byte bound alone let each attempt run up to 257 budgets (about two
// minutes for a request). Whatever the line does, a request ends within
// 2.7 s, against 1.4 s for a silent device.
TEST_F(LinkTest, AMisbehavingLineCannotHoldARequest) {
    struct Case {
        const char* name;
        std::function<void(FakeLine&)> before;  // the line's behaviour, set up once
        std::function<void(FakeLine&, int)> onWrite;
    };
    const auto repeated = [](const Bytes& piece, std::size_t times) {
        Bytes out;
        for (std::size_t i = 0; i < times; ++i) {
            out = concat(out, piece);
        }
        return out;
    };
    const Case cases[] = {
        {"junk every 90 ms", [](FakeLine& l) { l.arrive(junk(4000), 90, 90); }, nullptr},
        {"junk as fast as the line goes", [](FakeLine& l) { l.arrive(junk(400'000), 1, 1.05); }, nullptr},
        {"bad frames, a byte every 100 ms",
         [&](FakeLine& l) { l.arrive(repeated(withBadChecksum(kAbc), 400), 100, 100); }, nullptr},
        {"a longest frame started anew on every attempt, a byte every 100 ms", nullptr,
         [](FakeLine& l, int) { l.arrive(frames::reply(1, 0x0F, 1, Bytes(96, 0x11)), 100, 100); }},
    };
    for (const std::int32_t baud : {9600, 19200}) {
        for (const Case& c : cases) {
            SetUp();
            openPort(1, baud);
            if (c.before) {
                c.before(*line);
            }
            if (c.onWrite) {
                line->onWrite = [&c](FakeLine& l, const Bytes&, int index) { c.onWrite(l, index); };
            }
            const double start = line->now;
            transactId();
            EXPECT_NE(link->ErrorCode, 0) << c.name << " at " << baud;
            EXPECT_LE(line->now - start, 2700) << c.name << " at " << baud;
        }
    }
}

TEST_F(LinkTest, AReplyAfterSlowJunkOrSlowItselfStillGetsThrough) {
    struct Case {
        const char* name;
        std::function<void(FakeLine&, int)> onWrite;
        int writes;  // attempts it takes
    };
    const Case cases[] = {
        {"after five junk bytes 90 ms apart",
         [](FakeLine& l, int) {
             l.arrive(junk(5), 90, 90);
             l.arrive(kAbc, 540, 1);
         },
         1},
        {"on the retry after a second of junk",
         [](FakeLine& l, int index) {
             if (index == 0) {
                 l.arrive(junk(11), 90, 90);
             } else {
                 l.arrive(kAbc);
             }
         },
         2},
        {"a longest reply at the pace of the line, first byte late",
         [](FakeLine& l, int) { l.arrive(frames::reply(1, 0x0F, 1, Bytes(96, 0x11)), 107, 1.05); },
         1},
        {"a longest reply in 16-byte chunks 20 ms apart",
         [](FakeLine& l, int) {
             const Bytes f = frames::reply(1, 0x0F, 1, Bytes(96, 0x11));
             for (std::size_t at = 0; at < f.size(); at += 16) {
                 const std::size_t end = std::min(f.size(), at + 16);
                 l.arrive(Bytes(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(end)),
                          3.0 + 20.0 * static_cast<double>(at / 16), 0);
             }
         },
         1},
    };
    for (const Case& c : cases) {
        SetUp();
        openPort();
        line->onWrite = [&c](FakeLine& l, const Bytes&, int index) { c.onWrite(l, index); };
        transactId();
        EXPECT_EQ(link->ErrorCode, 0) << c.name;
        EXPECT_EQ(line->count(Op::Write), c.writes) << c.name;
    }
}

TEST_F(LinkTest, BadChecksumEveryTimeGivesFiveAttemptsAndFourPauses) {
    openPort();
    line->onWrite = [](FakeLine& l, const Bytes&, int) { l.arrive(withBadChecksum(kAbc)); };
    transactId();
    EXPECT_EQ(link->ErrorCode, 4);
    EXPECT_EQ(line->count(Op::Write), 5);
    EXPECT_EQ(link->Attempts, 5u);
    EXPECT_EQ(line->count(Op::Purge), 5);
    ASSERT_EQ(line->count(Op::Pause), 4);
    for (const auto& e : line->events) {
        if (e.op == Op::Pause) {
            EXPECT_EQ(e.ms, 200);
        }
    }
    EXPECT_NE(line->events.back().op, Op::Pause) << "no pause after the last attempt";
}

TEST_F(LinkTest, SuccessOnTheThirdAttemptStopsThere) {
    openPort();
    line->onWrite = [](FakeLine& l, const Bytes&, int index) {
        l.arrive(index < 2 ? withBadChecksum(kAbc) : kAbc);
    };
    transactId();
    EXPECT_EQ(link->ErrorCode, 0);
    EXPECT_EQ(line->count(Op::Write), 3);
    EXPECT_EQ(link->Attempts, 3u) << "two retries";
    EXPECT_EQ(line->count(Op::Pause), 2);
    // Every attempt sends the same bytes.
    for (const auto& e : line->events) {
        if (e.op == Op::Write) {
            EXPECT_EQ(e.bytes, (Bytes{0x55, 0x01, 0xFE, 0x00, 0x00, 0x00, 0xAB}));
        }
    }
}

// Four pauses between the attempts, and one more budget of quiet line after
// the last before the request ends.
TEST_F(LinkTest, SilentDeviceTakesFiveBudgetsAndFourPausesAndOneBudgetMore) {
    openPort();
    const double start = line->now;
    transactId();
    EXPECT_EQ(link->ErrorCode, 2);
    EXPECT_EQ(line->count(Op::Write), 5);
    EXPECT_EQ(line->count(Op::ReadTimeout), 6);
    const double writeMs = 7 * 10'000.0 / 9600;
    EXPECT_NEAR(line->now - start, 5 * (writeMs + 108) + 4 * 200 + 108, 0.001);  // about 1.5 s
}

TEST_F(LinkTest, CutReplyTimesOutThenTheNextAttemptPurgesTheLateRest) {
    openPort();
    line->onWrite = [](FakeLine& l, const Bytes&, int index) {
        if (index == 0) {
            // Seven bytes now, the rest far too late: they must not be
            // mistaken for the second attempt's reply.
            l.arrive(Bytes(kAbc.begin(), kAbc.begin() + 7), 1, 0);
            l.arrive(Bytes(kAbc.begin() + 7, kAbc.end()), 150, 0);
        } else {
            l.arrive(frames::reply(1, 0, 0, {0x42}));
        }
    };
    transactId();
    ASSERT_EQ(link->ErrorCode, 0);
    EXPECT_EQ((std::vector<Op>{Op::Purge, Op::Write, Op::ReadTimeout, Op::Pause, Op::Purge, Op::Write}),
              line->ops());
    EXPECT_EQ(line->events[2].ms, 108);
    EXPECT_EQ(link->RxFrame[5], 1);
    EXPECT_EQ(link->RxFrame[6], 0x42);
}

// A reply that comes after its request gave up must not be taken for the
// next request's: the frame check would accept it (it does not compare the
// header with the request). The first request's reply starts late by up to
// two budgets after the write; the second request's device is silent or
// answers 50 ms after it. Nothing of the first reply may still be on the
// line when the second request goes out, and the second request fails or
// gets its own reply; a link that took the late reply for the second's
// would report the first device's data as the second's, as success.
TEST_F(LinkTest, AReplyAfterTheLastAttemptGaveUpIsNeverTakenByTheNextRequest) {
    const Bytes mine = frames::reply(1, 0, 1, {0x42});
    struct Late {
        double firstByteMs;  // after the write has ended
        Bytes reply;
        double gapMs;
    };
    const Late lates[] = {
        {109, kAbc, 1.05},
        {150, kAbc, 1.05},
        {200, kAbc, 1.05},
        {215, kAbc, 1.05},
        // A longest reply starting at the very end, each byte just inside
        // its budget: the wait goes on until the whole of it has passed.
        {215, frames::reply(1, 0x0F, 1, Bytes(96, 0x11)), 1.05},
        {200, kAbc, 107},
    };
    for (const std::uint32_t attempts : {1u, 5u}) {
        for (const Late& late : lates) {
            for (const bool secondAnswers : {false, true}) {
                SetUp();
                openPort();
                link->RetryCount = attempts;
                std::size_t leftWhenSent = 0;
                int firstWrites = 0;
                line->onWrite = [&](FakeLine& l, const Bytes& frame, int) {
                    if (frame[4] == 0x00) {  // the identification request
                        ++firstWrites;
                        l.arrive(late.reply, late.firstByteMs, late.gapMs);
                        return;
                    }
                    leftWhenSent = l.pending();
                    if (secondAnswers) {
                        l.arrive(mine, 50, 1.05);
                    }
                };
                const std::string what = std::to_string(attempts) + " attempts, first byte " +
                                         std::to_string(late.firstByteMs) + " ms late, reply of " +
                                         std::to_string(late.reply.size()) + " bytes, " +
                                         (secondAnswers ? "second answers" : "second silent");
                transactId();
                if (link->ErrorCode == 0) {
                    // A retry may take the slow reply to an earlier attempt:
                    // the same request, so the right data.
                    EXPECT_EQ(received(late.reply.size()), late.reply) << what;
                } else {
                    EXPECT_EQ(firstWrites, static_cast<int>(attempts)) << what;
                }
                link->TxFrame[3] = 0x00;
                link->TxFrame[4] = 0x01;
                link->TxFrame[5] = 0;
                link->Transact(1);
                EXPECT_EQ(leftWhenSent, 0u) << what << ": the late reply was still on the line";
                if (secondAnswers) {
                    EXPECT_EQ(link->ErrorCode, 0) << what;
                    EXPECT_EQ(received(mine.size()), mine) << what;
                } else {
                    EXPECT_EQ(link->ErrorCode, 2) << what;
                }
            }
        }
    }
}

// A device that answers each request on its own clock: identification
// requests 600 ms late, memory reads a little later than at once, each
// reply when it is ready (a later request's reply may overtake an earlier
// late one). With a 300 ms reply timeout (372 ms per byte) a retry 200 ms
// after the first attempt gave up took the first attempt's reply, and the
// retry's own reply then came in the middle of a later memory read, taken as
// its data. The pause before a retry is now one budget whenever that is
// longer. The memory latencies vary where the stray reply lands.
TEST(LateReplies, ARetrysOwnReplyNeverLandsInALaterRequest) {
    class OwnClockLine final : public lornit::SerialLine {
    public:
        explicit OwnClockLine(double memoryLatencyMs) : memoryLatencyMs_(memoryLatencyMs) {}
        bool open(const std::string&, std::int32_t) override { return true; }
        void close() override {}
        void purge() override {
            while (!rx_.empty() && rx_.begin()->first <= now_) {
                rx_.erase(rx_.begin());
            }
        }
        void write(const std::uint8_t* data, std::size_t count) override {
            now_ += static_cast<double>(count) * kByteMs;
            const bool id = data[3] == 0x00 && data[4] == 0x00;
            const Bytes reply = id ? frames::reply(1, 0, 0, {'i', 'd'})
                                   : frames::reply(1, 0x0F, 1, Bytes(data[8], 0x33));
            double at = now_ + (id ? 600 : memoryLatencyMs_);
            for (const std::uint8_t b : reply) {
                at += kByteMs;
                rx_.emplace(at, b);
            }
        }
        bool readByte(std::uint8_t& out, int budgetMs) override {
            if (!rx_.empty() && rx_.begin()->first <= now_ + budgetMs) {
                now_ = std::max(now_, rx_.begin()->first);
                out = rx_.begin()->second;
                rx_.erase(rx_.begin());
                return true;
            }
            now_ += budgetMs;
            return false;
        }
        void pause(int ms) override { now_ += ms; }
        double nowMs() const override { return now_; }

    private:
        const double kByteMs = 10'000.0 / 9600;
        double memoryLatencyMs_;
        double now_ = 0;
        std::multimap<double, std::uint8_t> rx_;
    };
    for (const std::uint32_t attempts : {2u, 5u}) {
        for (int memoryLatency = 20; memoryLatency <= 60; memoryLatency += 4) {
            const std::string what =
                std::to_string(attempts) + " attempts, memory " + std::to_string(memoryLatency) + " ms late";
            Tmod07 link(std::make_unique<OwnClockLine>(memoryLatency));
            link.Init();
            link.RetryCount = attempts;
            link.ReplyTimeout = 300;
            link.SetPortMap({{1, "own clock"}});
            link.OpenPort(1, 9600);
            std::string id;
            link.ReadDeviceId(1, id);
            EXPECT_TRUE(link.ErrorCode != 0 || id == "id") << what << ": '" << id << "'";
            // Reads for well over a second.
            for (int i = 0; i < 30; ++i) {
                TReplyData dest{};
                link.ReadMemory(1, 0x0400, dest, 4);
                EXPECT_TRUE(link.ErrorCode != 0 || dest[0] == 0x33) << what << ", read " << i << " took another reply";
            }
        }
    }
}

// A port that fails every read at once (unplugged): the wait after the last
// attempt takes its time as a pause instead of asking the port again and
// again.
TEST(DeadPort, TheWaitAfterTheLastAttemptDoesNotSpin) {
    class DeadLine final : public lornit::SerialLine {
    public:
        bool open(const std::string&, std::int32_t) override { return true; }
        void close() override {}
        void purge() override {}
        void write(const std::uint8_t*, std::size_t) override {}
        bool readByte(std::uint8_t&, int) override {
            ++*reads;
            // A spinning wait would never see time pass: end it anyway.
            if (*reads > 1000) {
                now += 1e9;
            }
            return false;
        }
        void pause(int ms) override { now += ms; }
        double nowMs() const override { return now; }
        std::shared_ptr<int> reads = std::make_shared<int>(0);
        double now = 0;
    };
    auto dead = std::make_unique<DeadLine>();
    const auto reads = dead->reads;
    Tmod07 link(std::move(dead));
    link.Init();
    link.SetPortMap({{1, "dead"}});
    link.OpenPort(1, 9600);
    link.TxFrame[3] = 0x00;
    link.TxFrame[4] = 0x00;
    link.TxFrame[5] = 0;
    link.Transact(1);
    EXPECT_EQ(link.ErrorCode, 2);
    EXPECT_EQ(*reads, 6) << "one read per attempt and one for the wait after the last";
}

TEST_F(LinkTest, OversizedRequestIsRefusedWithoutTouchingTheLine) {
    openPort();
    transactId();
    ASSERT_NE(link->Attempts, 0u);
    line->events.clear();
    link->TxFrame[5] = 249;
    link->Transact(1);
    EXPECT_EQ(link->ErrorCode, 2);
    EXPECT_TRUE(line->events.empty());
    EXPECT_EQ(link->Attempts, 0u) << "nothing sent, no attempt counted";
}

TEST_F(LinkTest, RetryCountBelowOneStillMakesOneAttempt) {
    openPort();
    link->RetryCount = 0;
    transactId();
    EXPECT_EQ(line->count(Op::Write), 1);
}

// --- Port operations -------------------------------------------------------

TEST_F(LinkTest, OpenConfiguresAndPurges) {
    link->OpenPort(2, 19200);
    EXPECT_EQ(link->ErrorCode, 0);
    EXPECT_NE(link->PortOpen, 0);
    EXPECT_EQ(link->PortOpen, -1);
    EXPECT_EQ(link->PortNumber, 2);
    EXPECT_EQ(link->BaudRate, 19200);
    ASSERT_EQ(line->ops(), (std::vector<Op>{Op::Open, Op::Purge}));
    EXPECT_EQ(line->events[0].name, "dev-two");
    EXPECT_EQ(line->events[0].baud, 19200);
}

TEST_F(LinkTest, SameNumberAndSpeedKeepsTheOpenPortUntouched) {
    openPort(1, 9600);
    link->ErrorCode = 4;
    link->OpenPort(1, 9600);
    EXPECT_EQ(link->ErrorCode, 0);
    EXPECT_TRUE(line->events.empty()) << "no reopen, no purge";
}

TEST_F(LinkTest, AnotherNumberOrSpeedReopens) {
    openPort(1, 9600);
    link->OpenPort(1, 19200);
    EXPECT_EQ(line->ops(), (std::vector<Op>{Op::Close, Op::Open, Op::Purge}));
    line->events.clear();
    link->OpenPort(2, 19200);
    EXPECT_EQ(line->ops(), (std::vector<Op>{Op::Close, Op::Open, Op::Purge}));
    EXPECT_EQ(link->PortNumber, 2);
}

TEST_F(LinkTest, FailedOpenKeepsTheLastNumberAndSpeed) {
    openPort(1, 9600);
    line->openSucceeds = false;
    link->OpenPort(2, 19200);
    EXPECT_EQ(link->ErrorCode, 100);
    EXPECT_EQ(link->PortOpen, 0);
    EXPECT_EQ(link->PortNumber, 1);
    EXPECT_EQ(link->BaudRate, 9600);
    // Closed now, so the same number and speed open anew.
    line->openSucceeds = true;
    line->events.clear();
    link->OpenPort(1, 9600);
    EXPECT_EQ(line->ops(), (std::vector<Op>{Op::Open, Op::Purge}));
}

// The reason beside code 100: what the line reported, NoSuchDevice for a
// number without a name, None once an open succeeds (kept ports included).
TEST_F(LinkTest, OpenFailureReasonFollowsTheLastOpen) {
    using lornit::OpenFailure;
    struct Case {
        OpenFailure reported;
        OpenFailure reason;
        const char* text;
    };
    const Case cases[] = {
        {OpenFailure::PermissionDenied, OpenFailure::PermissionDenied, "permission denied"},
        {OpenFailure::NoSuchDevice, OpenFailure::NoSuchDevice, "no such device"},
        {OpenFailure::Busy, OpenFailure::Busy, "busy or locked by another program"},
        {OpenFailure::Other, OpenFailure::Other, "cannot be opened"},
        // A line that fails without saying why.
        {OpenFailure::None, OpenFailure::Other, "cannot be opened"},
    };
    for (const Case& c : cases) {
        SetUp();
        EXPECT_EQ(link->OpenFailureReason(), OpenFailure::None);
        line->openSucceeds = false;
        line->openFailure = c.reported;
        link->OpenPort(1, 9600);
        EXPECT_EQ(link->ErrorCode, 100);
        EXPECT_EQ(link->OpenFailureReason(), c.reason) << c.text;
        EXPECT_STREQ(OpenFailureText(link->OpenFailureReason()), c.text);
        line->openSucceeds = true;
        link->OpenPort(1, 9600);
        EXPECT_EQ(link->OpenFailureReason(), OpenFailure::None) << c.text;
    }

    SetUp();
    line->openFailure = OpenFailure::Busy;
    link->OpenPort(0, 9600);
    EXPECT_EQ(link->OpenFailureReason(), OpenFailure::NoSuchDevice) << "COM0 has no name";
    openPort(1, 9600);
    link->OpenPort(0, 9600);
    EXPECT_EQ(link->OpenFailureReason(), OpenFailure::NoSuchDevice);
    link->OpenPort(1, 9600);
    EXPECT_EQ(link->OpenFailureReason(), OpenFailure::None);
}

TEST_F(LinkTest, PortZeroCannotBeOpened) {
    link->OpenPort(0, 9600);
    EXPECT_EQ(link->ErrorCode, 100);
    EXPECT_EQ(link->PortOpen, 0);
    EXPECT_TRUE(line->events.empty());
}

TEST_F(LinkTest, CloseOnAClosedPortChangesNothing) {
    link->ErrorCode = 4;
    link->ClosePort();
    EXPECT_EQ(link->ErrorCode, 4);
    EXPECT_TRUE(line->events.empty());
    openPort();
    link->ErrorCode = 5;
    link->ClosePort();
    EXPECT_EQ(link->ErrorCode, 5);
    EXPECT_EQ(link->PortOpen, 0);
    EXPECT_EQ(line->ops(), (std::vector<Op>{Op::Close}));
}

TEST_F(LinkTest, DestroyingTheLinkClosesAPortLeftOpen) {
    openPort();
    const auto closes = line->closes;
    link.reset();
    EXPECT_EQ(*closes, 1);
}

TEST(PortNames, MapOverridesThePlatformDefault) {
    Tmod07 link(std::make_unique<FakeLine>());
    EXPECT_EQ(link.ResolvePortName(0), "");
#ifdef _WIN32
    EXPECT_EQ(link.ResolvePortName(3), "COM3");
#else
    EXPECT_EQ(link.ResolvePortName(1), "/dev/ttyS0");
    EXPECT_EQ(link.ResolvePortName(6), "/dev/ttyS5");
#endif
    link.SetPortMap({{3, "/dev/ttyUSB0"}});
    EXPECT_EQ(link.ResolvePortName(3), "/dev/ttyUSB0");
}
