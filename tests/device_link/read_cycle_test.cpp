// The shared read cycle on its own, against the simulated device in virtual
// time: which requests go out in which order, where a failure stops the
// cycle, and how the blocks' bytes are read.
#include "device_link/read_cycle.h"
#include "simulator/device_model.h"
#include "simulator/virtual_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using lornit::CycleKind;
using lornit::Request;
using lornit::sim::DeviceModel;
using lornit::sim::DeviceState;
using lornit::sim::Match;
using lornit::sim::RequestKind;
namespace faults = lornit::sim::faults;

// Everything the cycle reports, as one line per event.
class LogSink final : public lornit::ReadingSink {
public:
    // Each request adds a "> name @address" entry when it starts and a "< code" entry when it
    // ends, so a request that completes leaves exactly two entries; the first test divides the log
    // size by two to count the requests.
    std::vector<std::string> log;
    // The lamp numbers in the order the cycle reports them, compared with the expected order of
    // lamps 1 to 36 at the end of the decoding test.
    std::vector<int> lampOrder;
    // The data events go on to a real ReadingCollector, so the tests can check the decoded Reading
    // through reading() while the log and lampOrder keep the order of events.
    lornit::ReadingCollector collector;

    void requestStarted(Request r, std::uint8_t address) override {
        // For the first counts request this gives "> ReadMemory 0x0400 x64 @5", the form used in
        // the tables below.
        log.push_back(std::string("> ") + lornit::RequestName(r) + " @" + std::to_string(address));
    }
    void requestEnded(Request, std::int32_t code) override { log.push_back("< " + std::to_string(code)); }
    void deviceId(const QString& t) override { collector.deviceId(t); }
    void softwareVersion(const QString& t) override { collector.softwareVersion(t); }
    void counts(const std::array<std::uint32_t, lornit::kChannels>& v) override { collector.counts(v); }
    // The lamp number is recorded and then still forwarded, so the collector's Reading gets the
    // same lamp values.
    void lamp(int number, bool on) override {
        lampOrder.push_back(number);
        collector.lamp(number, on);
    }
    const lornit::Reading& reading() const { return collector.reading; }
};

// Every test gets its own simulated device, a link whose virtual line talks to that device, and a
// logging sink. The port is opened only after the device state is set.
class ReadCycle : public ::testing::Test {
protected:
    // The members are initialised in the order they are declared: device, then link, then sink. So
    // device already exists when the VirtualDeviceLine is built over it.
    ReadCycle() : link(std::make_unique<lornit::sim::VirtualDeviceLine>(device)) {
        link.Init();
        link.SetPortMap({{1, "virtual"}});
        device.update([](DeviceState& s) {
            s.address = 5;
            // Seven bytes with a zero in the middle. The link keeps all seven (see requests_test),
            // and the decoding test expects only "ID" in the Reading.
            s.idText = std::string("ID\0tail", 7);
            s.versionText = "v 1";
            // These counts cover the largest 32-bit value, a value that needs its second byte, and
            // four distinct bytes, so sign and byte-order mistakes show up.
            s.counts[0] = 0xFFFFFFFFu;
            s.counts[1] = 256;
            s.counts[15] = 0x01020304u;
            // From the tests below: the first two bytes hold the break flags and the last two the
            // short flags. Bit 0 of the first byte of each pair is channel 1 and bit 7 of the
            // second is channel 16, so only channels 1 and 16 are set.
            s.status = {0x01, 0x80, 0x01, 0x80};
            // One limit flag per byte. Here 0x02 and 0xFF read as set and 0x00 as clear, which
            // gives false, true, false, true.
            s.limitSwitches = {0x00, 0x02, 0x00, 0xFF};
        });
        link.OpenPort(1, 9600);
    }

    std::int32_t run(CycleKind kind) {
        // The address callback always returns 5, the device's address, so every request is
        // answered.
        return lornit::RunReadRequests(link, kind, [] { return std::uint8_t{5}; }, sink);
    }

    DeviceModel device;
    Tmod07 link;
    LogSink sink;
};

TEST_F(ReadCycle, RequestsGoOutInOrderWithTheirBoundaries) {
    struct Case {
        CycleKind kind;
        std::vector<std::string> log;
    };
    // Single reads the identification and the version first. Continuous skips both and puts a
    // one-byte read at 0x0600 between the counts and the status. Both cycles end with the status
    // registers and the limit switches.
    const Case cases[] = {
        {CycleKind::Single,
         {"> ReadDeviceId @5", "< 0", "> ReadSoftwareVersion @5", "< 0", "> ReadMemory 0x0400 x64 @5", "< 0",
          "> ReadRegisters 0x22 x4 @5", "< 0", "> ReadMemory 0x0500 x4 @5", "< 0"}},
        {CycleKind::Continuous,
         {"> ReadMemory 0x0400 x64 @5", "< 0", "> ReadMemory 0x0600 x1 @5", "< 0", "> ReadRegisters 0x22 x4 @5",
          "< 0", "> ReadMemory 0x0500 x4 @5", "< 0"}},
    };
    for (const Case& c : cases) {
        // Both cases share the fixture's device and sink, so the log and the device's request
        // record are emptied before each case.
        sink.log.clear();
        device.clearRequests();
        EXPECT_EQ(run(c.kind), kErrOk);
        EXPECT_EQ(sink.log, c.log);
        // On the clean virtual line nothing is retried, so Single's 10 log entries mean exactly 5
        // requests at the device.
        EXPECT_EQ(device.requestCount(), static_cast<int>(c.log.size() / 2)) << "one attempt each";
    }
}

TEST_F(ReadCycle, DecodesTextsCountsAndLampsInTheWindowsOrder) {
    ASSERT_EQ(run(CycleKind::Single), kErrOk);
    const lornit::Reading& r = sink.reading();
    // The link returns all seven bytes, so the cut at the zero is made on the way from the link
    // into the Reading.
    EXPECT_EQ(r.id, QStringLiteral("ID")) << "cut at the first 0 byte";
    EXPECT_EQ(r.version, QStringLiteral("v 1"));
    EXPECT_EQ(r.counts[0], 4294967295u);
    EXPECT_EQ(r.counts[1], 256u);
    EXPECT_EQ(r.counts[15], 0x01020304u);
    for (int c = 0; c < 16; ++c) {
        EXPECT_EQ(r.breaks[c], c == 0 || c == 15) << "break " << c + 1;
        EXPECT_EQ(r.shorts[c], c == 0 || c == 15) << "short " << c + 1;
    }
    EXPECT_EQ(r.limits, (std::array<bool, 4>{false, true, false, true}));

    std::vector<int> order;
    // Lamps 1 to 32 arrive interleaved across four groups of eight: 1, 9, 17, 25, then 2, 10, 18,
    // 26, and so on. Lamps 33 to 36 come last.
    for (int k = 0; k < 8; ++k) {
        for (int base : {1, 9, 17, 25}) {
            order.push_back(base + k);
        }
    }
    order.insert(order.end(), {33, 34, 35, 36});
    EXPECT_EQ(sink.lampOrder, order);
}

TEST_F(ReadCycle, FailuresStopAtTheFirstFailedDataRequest) {
    struct Case {
        const char* name;
        Match match;
        CycleKind kind;
        std::int32_t code;     // the cycle's result
        int lastRequest;       // how many requests went out
        bool counts, status, limits;
    };
    // A failed counts, status or limits request ends the cycle with its code, and no later block
    // is read. A failed identification or spare-byte request is only passed over: the cycle
    // succeeds and all three blocks arrive.
    const Case cases[] = {
        {"counts", Match(RequestKind::ReadMemory, 0x0400), CycleKind::Single, kErrNoReply, 3, false, false, false},
        {"status", Match(RequestKind::ReadRegisters), CycleKind::Single, kErrNoReply, 4, true, false, false},
        {"limit switches", Match(RequestKind::ReadMemory, 0x0500), CycleKind::Single, kErrNoReply, 5, true, true,
         false},
        {"identification only", Match(RequestKind::DeviceId), CycleKind::Single, kErrOk, 5, true, true, true},
        {"spare byte only", Match(RequestKind::ReadMemory, 0x0600), CycleKind::Continuous, kErrOk, 4, true, true,
         true},
        {"status, continuous", Match(RequestKind::ReadRegisters), CycleKind::Continuous, kErrNoReply, 3, true,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own device, so the faults and request counts of one case do not carry
        // into the next, and the fixture's device is left alone.
        DeviceModel fresh;
        fresh.update([](DeviceState& s) { s.address = 5; });
        fresh.setFault(c.match, faults::silent());
        Tmod07 faulty(std::make_unique<lornit::sim::VirtualDeviceLine>(fresh));
        faulty.Init();
        // With one attempt, a silent request costs exactly one request at the device, so
        // lastRequest is also the number of requests that went out.
        faulty.RetryCount = 1;
        faulty.SetPortMap({{1, "virtual"}});
        faulty.OpenPort(1, 9600);
        lornit::ReadingCollector got;
        EXPECT_EQ(lornit::RunReadRequests(faulty, c.kind, [] { return std::uint8_t{5}; }, got), c.code);
        EXPECT_EQ(fresh.requestCount(), c.lastRequest);
        EXPECT_EQ(got.reading.countsRead, c.counts);
        EXPECT_EQ(got.reading.statusRead, c.status);
        EXPECT_EQ(got.reading.limitsRead, c.limits);
    }
}

TEST_F(ReadCycle, ShortRepliesReadAsZeroFromTheClearing) {
    // A 62-byte counts reply leaves channel 16 with two bytes; a 2-byte
    // status reply leaves the short-circuit bytes from the clearing, not the
    // counts block that was in the buffer before.
    device.update([](DeviceState& s) {
        for (auto& c : s.counts) {
            c = 0xFFFFFFFFu;
        }
        s.status = {0xFF, 0xFF, 0xFF, 0xFF};
    });
    // 62 of 64 bytes: channel 16 gets bytes 60 and 61 as 0xFF and keeps zeros in 62 and 63. Read
    // most significant byte first, that is 0xFFFF0000.
    device.setFault(Match(RequestKind::ReadMemory, 0x0400), faults::dataCount(62));
    // The two status bytes that arrive are the break bytes (0xFF 0xFF), so every break is set. The
    // short-circuit bytes stay zero.
    device.setFault(Match(RequestKind::ReadRegisters), faults::dataCount(2));
    ASSERT_EQ(run(CycleKind::Continuous), kErrOk);
    const lornit::Reading& r = sink.reading();
    EXPECT_EQ(r.counts[14], 0xFFFFFFFFu);
    EXPECT_EQ(r.counts[15], 0xFFFF0000u);
    for (int c = 0; c < 16; ++c) {
        EXPECT_TRUE(r.breaks[c]);
        EXPECT_FALSE(r.shorts[c]);
    }
}

// The sink hears how much of each block came, before the block's values;
// the cycle's code stays that of a success (the window's rule).
TEST_F(ReadCycle, EachDataReplysLengthIsReported) {
    // This sink records only the reply lengths and a marker when the counts arrive, which shows
    // whether the length is reported before the values.
    struct Lengths final : lornit::ReadingSink {
        std::vector<std::string> log;
        void replyLength(Request r, int delivered, int asked) override {
            log.push_back(std::string(lornit::RequestName(r)) + " " + std::to_string(delivered) + "/" +
                          std::to_string(asked));
        }
        void counts(const std::array<std::uint32_t, lornit::kChannels>&) override { log.push_back("counts"); }
    };
    const struct {
        const char* name;
        Match match;
        int bytes;
        std::vector<std::string> log;
        bool countsShort, statusShort, limitsShort;
        std::int32_t result;
    } cases[] = {
        {"whole", Match(RequestKind::DeviceId), 5,
         {"ReadMemory 0x0400 x64 64/64", "counts", "ReadMemory 0x0600 x1 1/1", "ReadRegisters 0x22 x4 4/4",
          "ReadMemory 0x0500 x4 4/4"},
         false, false, false, kErrOk},
        {"counts cut to 0", Match(RequestKind::ReadMemory, 0x0400), 0,
         {"ReadMemory 0x0400 x64 0/64", "counts", "ReadMemory 0x0600 x1 1/1", "ReadRegisters 0x22 x4 4/4",
          "ReadMemory 0x0500 x4 4/4"},
         true, false, false, kErrShortReply},
        {"counts cut to 32", Match(RequestKind::ReadMemory, 0x0400), 32, {}, true, false, false, kErrShortReply},
        {"counts cut to 62", Match(RequestKind::ReadMemory, 0x0400), 62, {}, true, false, false, kErrShortReply},
        {"status cut to 3", Match(RequestKind::ReadRegisters), 3, {}, false, true, false, kErrShortReply},
        {"limit switches cut to 1", Match(RequestKind::ReadMemory, 0x0500), 1, {}, false, false, true, kErrShortReply},
        // A longer reply answers another request (one that came late): the
        // counts reply where the status was asked, a text where the counts.
        {"counts longer than asked", Match(RequestKind::ReadMemory, 0x0400), 96, {}, false, false, false,
         kErrLongReply},
        {"status as long as the counts", Match(RequestKind::ReadRegisters), 64, {}, false, false, false,
         kErrLongReply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's device is shared by all cases, so the previous case's fault is removed
        // first.
        device.clearFaults();
        device.setFault(c.match, faults::dataCount(c.bytes));
        Lengths lengths;
        // The cycle's own code stays a success even when a reply is short or long.
        ASSERT_EQ(lornit::RunReadRequests(link, CycleKind::Continuous, [] { return std::uint8_t{5}; }, lengths), kErrOk);
        if (!c.log.empty()) {
            EXPECT_EQ(lengths.log, c.log);
        }
        lornit::ReadingCollector got;
        // The second run meets the same fault and fills a fresh collector, so its flags reflect
        // only this case.
        ASSERT_EQ(lornit::RunReadRequests(link, CycleKind::Continuous, [] { return std::uint8_t{5}; }, got), kErrOk);
        // With the cycle's code forced to success, the expected kErrShortReply or kErrLongReply
        // can only come from what the collector recorded about the lengths. Long replies set none
        // of the three short flags.
        got.reading.result = kErrOk;
        EXPECT_EQ(got.reading.countsShort, c.countsShort);
        EXPECT_EQ(got.reading.statusShort, c.statusShort);
        EXPECT_EQ(got.reading.limitsShort, c.limitsShort);
        EXPECT_EQ(lornit::ReadingResult(got.reading), c.result);
    }
}

TEST_F(ReadCycle, TheAddressIsTakenBeforeEachRequestAndItsErrorEndsTheCycle) {
    int calls = 0;
    lornit::RunReadRequests(link, CycleKind::Single, [&] {
        ++calls;
        return std::uint8_t{5};
    }, sink);
    // The address is asked for once per request: five times for Single's five requests.
    EXPECT_EQ(calls, 5);

    device.clearRequests();
    LogSink other;
    // The callback throws before the first request, so the exception leaves RunReadRequests with
    // nothing written. The sink hears nothing, not even a requestStarted.
    EXPECT_THROW(lornit::RunReadRequests(link, CycleKind::Single, []() -> std::uint8_t { throw std::range_error("x"); },
                                         other),
                 std::range_error);
    EXPECT_EQ(device.requestCount(), 0) << "nothing is sent";
    EXPECT_TRUE(other.log.empty());
}

TEST(DecodeCount, IsBigEndianWhateverTheHost) {
    // The block is value-initialised, so the fourth count, which lies past the twelve copied
    // bytes, reads as four zero bytes.
    TReplyData block{};
    const std::uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    std::copy(std::begin(bytes), std::end(bytes), block.begin());
    // DecodeCount reads four bytes starting at index times four, most significant first. For
    // example, 00 00 01 00 decodes to 256.
    EXPECT_EQ(lornit::DecodeCount(block, 0), 0x12345678u);
    EXPECT_EQ(lornit::DecodeCount(block, 1), 256u);
    EXPECT_EQ(lornit::DecodeCount(block, 2), 4294967295u);
    EXPECT_EQ(lornit::DecodeCount(block, 3), 0u);
}

}  // namespace
