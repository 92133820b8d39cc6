// The link against the simulated device in virtual time: every fault kind
// with the link's final code and the number of attempts the device saw,
// without the seconds a real line would take.
#include "device_link/Umod07.h"
#include "simulator/device_model.h"
#include "simulator/virtual_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace lornit::sim;

namespace {

// Runs every test once per line speed given below, with the link opened at that speed.
class VirtualLinkTest : public ::testing::TestWithParam<int> {
protected:
    // The link needs Init, the port map and OpenPort in this order before any request. The device
    // state is set last: the status bytes are what successful register reads must copy, and "abc"
    // is what ReadDeviceId must return.
    void SetUp() override {
        auto line = std::make_unique<VirtualDeviceLine>(dev);
        // Taken before the move so the test keeps a handle on the line that the link goes on to
        // own.
        vline = line.get();
        link = std::make_unique<Tmod07>(std::move(line));
        link->Init();
        link->SetPortMap({{1, "virtual"}});
        link->OpenPort(1, GetParam());
        // ASSERT aborts the test when the virtual port cannot be opened, instead of letting every
        // case fail on its own.
        ASSERT_EQ(link->ErrorCode, 0);
        dev.update([](DeviceState& s) {
            s.status = {0x11, 0x22, 0x33, 0x44};
            s.idText = "abc";
        });
    }

    // Declared before link, so link and the line it owns are destroyed before the model they were
    // built from.
    DeviceModel dev;
    VirtualDeviceLine* vline = nullptr;
    std::unique_ptr<Tmod07> link;
};

// 9600 and 19200 change only the write times the virtual clock adds per byte.
INSTANTIATE_TEST_SUITE_P(Speeds, VirtualLinkTest, ::testing::Values(9600, 19200));

}  // namespace

// Each row gives the link's final ErrorCode and how many ReadRegisters requests the device saw.
// Any failure costs 5 attempts and any success 1. The 90 and 130 ms gaps, and the junk run at
// kMaxSkippedBytes against one byte more, bracket the limits where a reply stops being accepted.
TEST_P(VirtualLinkTest, EveryFaultKindEndsWithItsCodeAfterTheRightNumberOfAttempts) {
    struct Case {
        const char* what;
        Fault fault;
        int code;
        int attempts;
    } cases[] = {
        {"good device", Fault{}, 0, 1},
        {"silent", faults::silent(), 2, 5},
        {"wrong checksum", faults::wrongChecksum(), 4, 5},
        {"wrong complement", faults::wrongComplement(), 5, 5},
        {"data length 97", faults::lengthAbove96(97), 3, 5},
        {"data length 255", faults::lengthAbove96(255), 3, 5},
        {"cut after the header", faults::cutAfter(6), 2, 5},
        {"cut before the checksum", faults::cutAfter(9), 2, 5},
        {"90 ms gap inside the reply", faults::gap(5, 90), 0, 1},
        {"130 ms gap inside the reply", faults::gap(5, 130), 2, 5},
        {"first byte 90 ms late", faults::gap(0, 90), 0, 1},
        {"first byte 130 ms late", faults::gap(0, 130), 2, 5},
        {"junk before the start byte", faults::junkBefore(20), 0, 1},
        {"as much junk as the hunt skips", faults::junkBefore(kMaxSkippedBytes), 0, 1},
        {"one junk byte more", faults::junkBefore(kMaxSkippedBytes + 1), 2, 5},
        {"endless junk", faults::endlessJunk(), 2, 5},
        {"trailing bytes", faults::trailing({0xAA, 0x00, 0xFF}), 0, 1},
    };
    // Each case runs twice: first with the fault on every attempt, then on the first attempt only.
    for (const Case& c : cases) {
        // Let whatever the last case left in flight arrive, to be purged.
        vline->pause(1000);
        // Faults and request counts are cleared so that each case counts only its own attempts.
        dev.clearFaults();
        dev.clearRequests();
        dev.setFault(RequestKind::ReadRegisters, c.fault);
        TReplyData dest{};
        // 0xEE marks bytes the link did not write, so a failed or short read shows up.
        dest.fill(0xEE);
        link->ReadRegisters(1, 0x22, dest, 4);
        EXPECT_EQ(link->ErrorCode, c.code) << c.what;
        EXPECT_EQ(dev.requestCount(RequestKind::ReadRegisters), c.attempts) << c.what;
        // On success dest[0] and dest[3] must be the first and last status bytes, 0x11 and 0x44.
        if (c.code == 0) {
            EXPECT_EQ(dest[0], 0x11) << c.what;
            EXPECT_EQ(dest[3], 0x44) << c.what;
        } else {
            EXPECT_EQ(dest[0], 0xEE) << c.what << ": a failed request leaves the destination alone";
        }

        // The same fault on the first attempt only: the second one succeeds.
        vline->pause(1000);
        dev.clearFaults();
        dev.clearRequests();
        // Attempt 1 only carries the fault; the retry meets a good device.
        dev.setFaultAt(RequestKind::ReadRegisters, 1, c.fault);
        link->ReadRegisters(1, 0x22, dest, 4);
        EXPECT_EQ(link->ErrorCode, 0) << c.what << " on the first attempt only";
        // Counts requests of every kind: one for a clean case, and one failed attempt plus one
        // good retry otherwise.
        EXPECT_EQ(dev.requestCount(), c.code == 0 ? 1 : 2) << c.what << " on the first attempt only";
    }
}

// A silent device makes ReadDeviceId fail with code 2, empty the id string and send five requests.
TEST_P(VirtualLinkTest, SilentDeviceCostsFiveAttemptsFourPausesAndOneBudgetMore) {
    dev.setFault(RequestKind::Any, faults::silent());
    std::string id = "old";
    const double start = vline->nowMs();
    link->ReadDeviceId(1, id);
    const double elapsed = vline->nowMs() - start;
    EXPECT_EQ(link->ErrorCode, 2);
    EXPECT_EQ(id, "");
    EXPECT_EQ(dev.requestCount(), 5);
    // Write time at 10 bits per byte, 7 bytes per request and 5 requests. At 9600 that is 350000 /
    // 9600 ≈ 36.46 ms.
    const double writes = 5 * 7 * 10'000.0 / GetParam();
    // One byte budget more than there are attempts, plus four 200 ms pauses, within 1 ms.
    EXPECT_NEAR(elapsed, writes + 6 * link->ByteBudgetMs() + 4 * 200, 1.0);
}

TEST_P(VirtualLinkTest, DeviceThatAnswersFromTheThirdAttempt) {
    // The device stays silent for the first two DeviceId requests and answers from the third on.
    dev.answerFrom(RequestKind::DeviceId, 3);
    std::string id;
    link->ReadDeviceId(1, id);
    EXPECT_EQ(link->ErrorCode, 0);
    EXPECT_EQ(id, "abc");
    EXPECT_EQ(dev.requestCount(), 3) << "no fourth attempt";
}

TEST_P(VirtualLinkTest, ShortAndLongRepliesFillTheDestinationWithWhatTheyCarry) {
    // The reply carries 2 data bytes where 4 were asked for; the read still succeeds.
    dev.setFault(RequestKind::ReadRegisters, faults::dataCount(2));
    TReplyData dest{};
    dest.fill(0xEE);
    link->ReadRegisters(1, 0x22, dest, 4);
    ASSERT_EQ(link->ErrorCode, 0);
    EXPECT_EQ(dest[0], 0x11);
    EXPECT_EQ(dest[1], 0x22);
    // Bytes past what the reply carried keep their 0xEE.
    EXPECT_EQ(dest[2], 0xEE);
    EXPECT_EQ(dest[3], 0xEE);

    dev.update([](DeviceState& s) { s.limitSwitches = {1, 2, 3, 4}; });
    // The fault applies only to ReadMemory at start address 0x0500.
    dev.setFault({RequestKind::ReadMemory, 0x0500}, faults::dataCount(96));
    dest.fill(0xEE);
    link->ReadMemory(1, 0x0500, dest, 4);
    ASSERT_EQ(link->ErrorCode, 0);
    // dest[3] being 4 ties this reply to the limit switches set just above.
    EXPECT_EQ(dest[3], 4);
    // All 96 bytes the reply carried are stored, far beyond the 4 asked for.
    EXPECT_EQ(dest[95], 0x00) << "all 96 bytes stored";
}
