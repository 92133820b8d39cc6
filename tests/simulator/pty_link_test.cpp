// The link with its real QSerialPort backend against the simulated device
// on a pseudo-terminal, in real time: the requests at both speeds however
// the reply is split into writes, each fault kind, and the per-byte timing.
#include "tests/simulator/pty_rig.h"
#include "tests/support/frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>

namespace frames = lornit::test::frames;

using namespace lornit::sim;
using lornit::test::PtyRig;

namespace {

using Clock = std::chrono::steady_clock;

void setLiveValues(DeviceModel& dev, std::uint8_t address) {
    dev.update([address](DeviceState& s) {
        s.address = address;
        for (std::size_t c = 0; c < 16; ++c) {
            s.counts[c] = 0x10203040u * static_cast<std::uint32_t>(c + 1);
        }
        s.counts[0] = 0xFFFFFFFFu;
        s.counts[1] = 0x00000100u;
        s.status = {0x01, 0x00, 0x00, 0x80};
        s.limitSwitches = {0x00, 0x02, 0xFF, 0x01};
        s.byte0600 = 0xAA;  // a start byte inside the data is data
    });
}

class RequestsOverPty : public ::testing::TestWithParam<std::tuple<int, Split>> {};

std::string splitName(Split s) {
    switch (s) {
        case Split::Bytes: return "ByteByByte";
        case Split::Whole: return "OnePiece";
        case Split::Random: return "RandomSplits";
    }
    return "?";
}

}  // namespace

namespace lornit::sim {
void PrintTo(Split s, std::ostream* os) { *os << splitName(s); }
}  // namespace lornit::sim

INSTANTIATE_TEST_SUITE_P(
    SpeedsAndSplits, RequestsOverPty,
    ::testing::Combine(::testing::Values(9600, 19200), ::testing::Values(Split::Bytes, Split::Whole, Split::Random)),
    [](const auto& p) {
        return std::to_string(std::get<0>(p.param)) + "_" + splitName(std::get<1>(p.param));
    });

TEST_P(RequestsOverPty, AllFourRequestsComeBackWhole) {
    HostOptions options;
    options.baud = std::get<0>(GetParam());
    options.split = std::get<1>(GetParam());
    options.seed = 7;
    PtyRig rig(options);
    setLiveValues(rig.dev(), 5);
    rig.open();

    // A loaded machine may delay a reply past its budget and cost a retry;
    // the device saw the frames the link sent, no more (exact counts are
    // the virtual-time tests').
    int succeeded = 0;
    int sent = 0;
    const auto tally = [&] {
        succeeded += rig.link.ErrorCode == 0 ? 1 : 0;
        sent += static_cast<int>(rig.link.Attempts);
    };
    std::string id;
    std::string version = "old";
    rig.link.ReadDeviceId(5, id);
    tally();
    EXPECT_EQ(rig.link.ErrorCode, 0);
    EXPECT_EQ(DecodeWin1251(id), QString::fromUtf8("ЛОРНИТ-16 зав. № 0042"));
    rig.link.ReadSoftwareVersion(5, version);
    tally();
    EXPECT_EQ(rig.link.ErrorCode, 0);
    EXPECT_EQ(DecodeWin1251(version), QString::fromUtf8("ПО вер. 2.07"));

    TReplyData buf{};
    rig.link.ReadMemory(5, 0x0400, buf, 64);
    tally();
    ASSERT_EQ(rig.link.ErrorCode, 0);
    const DeviceState s = rig.dev().state();
    const frames::Bytes counts = frames::bigEndian({s.counts.begin(), s.counts.end()});
    EXPECT_TRUE(std::equal(counts.begin(), counts.end(), buf.begin()));
    std::array<std::uint8_t, 4> ch2 = {buf[4], buf[5], buf[6], buf[7]};
    SwapBytes32(ch2);
    std::uint32_t host = 0;
    std::memcpy(&host, ch2.data(), 4);
    EXPECT_EQ(host, 256u);

    buf.fill(0);
    rig.link.ReadRegisters(5, 0x22, buf, 4);
    tally();
    ASSERT_EQ(rig.link.ErrorCode, 0);
    EXPECT_EQ((frames::Bytes(buf.begin(), buf.begin() + 5)), (frames::Bytes{0x01, 0x00, 0x00, 0x80, 0x00}));

    buf.fill(0);
    rig.link.ReadMemory(5, 0x0500, buf, 4);
    tally();
    ASSERT_EQ(rig.link.ErrorCode, 0);
    EXPECT_EQ((frames::Bytes(buf.begin(), buf.begin() + 5)), (frames::Bytes{0x00, 0x02, 0xFF, 0x01, 0x00}));

    rig.link.ReadMemory(5, 0x0600, buf, 1);
    tally();
    ASSERT_EQ(rig.link.ErrorCode, 0);
    EXPECT_EQ(buf[0], 0xAA);

    // The longest reply there is: 96 data bytes for a 4-byte ask.
    rig.dev().setFault({RequestKind::ReadMemory, 0x03E0}, faults::dataCount(96));
    buf.fill(0xEE);
    rig.link.ReadMemory(5, 0x03E0, buf, 4);
    tally();
    ASSERT_EQ(rig.link.ErrorCode, 0);
    EXPECT_EQ(buf[31], 0x00);
    EXPECT_TRUE(std::equal(counts.begin(), counts.begin() + 64, buf.begin() + 32));

    // Every request reached the device and none was invented; a request a
    // retry followed may have been purged before the device read it.
    EXPECT_EQ(succeeded, 7);
    EXPECT_GE(rig.dev().requestCount(), 7);
    EXPECT_LE(rig.dev().requestCount(), sent);
    rig.link.ClosePort();
}

TEST(PtyLink, AddressOnTheLineIsTheLinksLowByte) {
    PtyRig rig;
    rig.dev().update([](DeviceState& s) { s.address = 128; });
    rig.open();
    std::string id;
    rig.link.ReadDeviceId(128, id);
    EXPECT_EQ(rig.link.ErrorCode, 0);
    const auto log = rig.dev().requests();
    ASSERT_GE(log.size(), 1u);
    for (const auto& request : log) {  // a late reply's retry asks the same
        EXPECT_EQ(request.frame, (frames::Bytes{0x55, 0x80, 0x7F, 0x00, 0x00, 0x00, 0xAB}));
    }
}

// --- Each fault kind, every attempt, in real time --------------------------

namespace {

struct FaultCase {
    const char* name;
    Fault fault;
    int answerFrom;  // > 1: silent before that attempt
    int code;
    int attempts;        // a fault every attempt meets: exactly; else the fewest
    int retryDelay = 0;  // > 0: the link's pause before a retry
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultsOverPty : public ::testing::TestWithParam<FaultCase> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultsOverPty,
    ::testing::Values(FaultCase{"Silent", faults::silent(), 0, 2, 5},
                      FaultCase{"AnswersFromTheThirdAttempt", Fault{}, 3, 0, 3},
                      FaultCase{"WrongChecksum", faults::wrongChecksum(), 0, 4, 5},
                      FaultCase{"WrongComplement", faults::wrongComplement(), 0, 5, 5},
                      FaultCase{"DataLengthAbove96", faults::lengthAbove96(97), 0, 3, 5},
                      FaultCase{"FewerDataBytesThanAsked", faults::dataCount(2), 0, 0, 1},
                      FaultCase{"CutOffAfterSixBytes", faults::cutAfter(6), 0, 2, 5},
                      // Far longer than the budget, so that neither side waking a
                      // few hundred ms late hides it; the pause before a retry
                      // is longer still, so each reply's rest is purged.
                      FaultCase{"GapLongerThanTheByteBudget", faults::gap(7, 600), 0, 2, 5, 1000},
                      FaultCase{"JunkBeforeTheStartByte", faults::junkBefore(40), 0, 0, 1},
                      FaultCase{"EndlessJunk", faults::endlessJunk(), 0, 2, 5}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_P(FaultsOverPty, LinkEndsWithTheFaultsCodeAfterItsAttempts) {
    const FaultCase& c = GetParam();
    HostOptions options;
    options.baud = 19200;
    PtyRig rig(options);
    rig.dev().update([](DeviceState& s) { s.status = {0x11, 0x22, 0x33, 0x44}; });
    if (c.answerFrom > 1) {
        rig.dev().answerFrom(RequestKind::ReadRegisters, c.answerFrom);
    } else {
        rig.dev().setFault(RequestKind::ReadRegisters, c.fault);
    }
    rig.open();
    const std::int32_t retryDelay = rig.link.RetryDelay;
    if (c.retryDelay > 0) {
        rig.link.RetryDelay = c.retryDelay;
    }
    TReplyData dest{};
    dest.fill(0xEE);
    rig.link.ReadRegisters(1, 0x22, dest, 4);
    EXPECT_EQ(rig.link.ErrorCode, c.code);
    if (c.code == 0) {
        // A reply late on a loaded machine costs a retry; the device saw at
        // most the frames sent, and at least the one answered.
        EXPECT_GE(static_cast<int>(rig.link.Attempts), c.attempts);
        EXPECT_GE(rig.dev().requestCount(), c.answerFrom > 1 ? c.answerFrom : 1);
        EXPECT_LE(rig.dev().requestCount(), static_cast<int>(rig.link.Attempts));
    } else {
        EXPECT_EQ(static_cast<int>(rig.link.Attempts), c.attempts);
        EXPECT_GE(rig.dev().requestCount(), 1);
        EXPECT_LE(rig.dev().requestCount(), c.attempts);
    }
    rig.link.RetryDelay = retryDelay;
    if (c.code == 0) {
        EXPECT_EQ(dest[0], 0x11);
        EXPECT_EQ(dest[2], c.fault.dataCount ? 0xEE : 0x33);
    } else {
        EXPECT_EQ(dest[0], 0xEE);
    }

    // Whatever the fault left on the line is gone before the next request.
    rig.dev().clearFaults();
    rig.link.ReadRegisters(1, 0x22, dest, 4);
    EXPECT_EQ(rig.link.ErrorCode, 0);
    EXPECT_EQ(dest[3], 0x44);
}

// --- Timing through the real backend ----------------------------------------

// Where the budget ends (90 ms passes, 130 ms fails) is the virtual-time
// tests'; here a gap well inside it and one far beyond it, so that a
// scheduling delay of a few hundred ms changes neither outcome.
TEST(PtyTiming, AGapWellInsideTheByteBudgetPassesOneFarBeyondItFails) {
    PtyRig rig;  // 9600 baud, byte by byte
    rig.open();
    std::string id;

    rig.dev().setFault(RequestKind::DeviceId, faults::gap(4, 30));
    rig.link.ReadDeviceId(1, id);
    EXPECT_EQ(rig.link.ErrorCode, 0);
    EXPECT_EQ(DecodeWin1251(id), QString::fromUtf8("ЛОРНИТ-16 зав. № 0042"));
    EXPECT_LE(rig.dev().requestCount(), static_cast<int>(rig.link.Attempts));

    rig.dev().clearFaults();
    rig.dev().clearRequests();
    rig.dev().setFault(RequestKind::DeviceId, faults::gap(4, 600));
    rig.link.RetryDelay = 1000;  // the rest of each reply is purged before the retry
    rig.link.ReadDeviceId(1, id);
    EXPECT_EQ(rig.link.ErrorCode, 2);
    EXPECT_EQ(id, "");
    EXPECT_EQ(rig.link.Attempts, 5u);
}

TEST(PtyTiming, BytesAlreadyBufferedAreTakenWithoutWaiting) {
    HostOptions options;
    options.pacing = false;  // reply and trailing bytes land in one write
    options.split = Split::Whole;
    PtyRig rig(options);
    rig.dev().update([](DeviceState& s) { s.status = {0x11, 0x22, 0x33, 0x44}; });
    // After the reply, a complete stale frame: taken, it would pass for the
    // next request's reply.
    rig.dev().setFaultAt(RequestKind::ReadRegisters, 1,
                         faults::trailing(frames::reply(1, 0x0C, 0x01, {0xDE, 0xAD, 0xBE, 0xEF})));
    rig.open();

    TReplyData dest{};
    rig.link.ReadRegisters(1, 0x22, dest, 4);
    // The whole reply arrives in one piece and nothing follows it: a receive
    // that waited for new data instead of taking what Qt has buffered would
    // wait in vain for every byte after the first and end with code 2.
    EXPECT_EQ(rig.link.ErrorCode, 0) << "the link waited although every byte was there";
    EXPECT_EQ(dest[0], 0x11);
    const int sent = static_cast<int>(rig.link.Attempts);

    rig.link.ReadRegisters(1, 0x22, dest, 4);
    EXPECT_EQ(rig.link.ErrorCode, 0);
    EXPECT_EQ(dest[0], 0x11) << "the stale frame was purged, not taken";
    EXPECT_GE(rig.dev().requestCount(), 2);
    EXPECT_LE(rig.dev().requestCount(), sent + static_cast<int>(rig.link.Attempts));
}

// --- The device going away, and clients coming and going ------------------

TEST(PtyHost, DeviceVanishingMidReplyIsANoReplyAndTheHostStaysQuiet) {
    PtyRig rig;
    rig.dev().setFault(RequestKind::ReadMemory, faults::gap(20, 300));
    rig.open();
    std::thread killer([&] {
        while (rig.host.bytesSent() < 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        rig.host.closeMaster();
    });
    TReplyData dest{};
    dest.fill(0xEE);
    rig.link.ReadMemory(1, 0x0400, dest, 64);
    killer.join();
    EXPECT_EQ(rig.link.ErrorCode, 2);
    EXPECT_EQ(dest[0], 0xEE);
    rig.link.ClosePort();

    const double cpu = lornit::test::ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(lornit::test::ProcessCpuMs() - cpu, 60.0) << "the host spins on its closed line";
}

TEST(PtyHost, ServesAClientThatKeepsClosingAndReopening) {
    PtyRig rig(HostOptions{.baud = 19200});
    int sent = 0;
    for (int i = 0; i < 10; ++i) {
        rig.open();
        std::string id;
        rig.link.ReadDeviceId(1, id);
        ASSERT_EQ(rig.link.ErrorCode, 0) << "round " << i;
        sent += static_cast<int>(rig.link.Attempts);
        rig.link.ClosePort();
    }
    EXPECT_GE(rig.dev().requestCount(), 10);
    EXPECT_LE(rig.dev().requestCount(), sent) << "retries on a loaded machine aside, one request per round";

    const double cpu = lornit::test::ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(lornit::test::ProcessCpuMs() - cpu, 60.0) << "the host spins while no client has the line open";
}

// --- Several devices on one terminal -----------------------------------------

TEST(PtyBus, ThreeDevicesOnOneTerminalEachAnswerWithTheirOwnValues) {
    HostOptions options;
    options.baud = 19200;
    options.addresses = {1, 5, 7};
    PtyRig rig(options);
    for (const std::uint8_t a : options.addresses) {
        rig.host.device(a).update([a](DeviceState& s) {
            s.idText = "unit " + std::to_string(a);
            s.counts.fill(0x01000000u * a);
            s.status = {a, 0, 0, static_cast<std::uint8_t>(a << 4)};
            s.limitSwitches = {0, a, 0, 0};
        });
    }
    EXPECT_THROW(rig.host.device(2), std::out_of_range);
    rig.open();

    // Twice round the bus, so every device answers between the others.
    for (int round = 0; round < 2; ++round) {
        for (const std::uint8_t a : options.addresses) {
            std::string id;
            rig.link.ReadDeviceId(a, id);
            EXPECT_EQ(rig.link.ErrorCode, 0);
            EXPECT_EQ(id, "unit " + std::to_string(a));
            TReplyData buf{};
            rig.link.ReadMemory(a, 0x0400, buf, 64);
            EXPECT_EQ(rig.link.ErrorCode, 0);
            EXPECT_EQ(buf[0], a);
            EXPECT_EQ(buf[60], a) << "channel 16";
            rig.link.ReadRegisters(a, 0x22, buf, 4);
            EXPECT_EQ(rig.link.ErrorCode, 0);
            EXPECT_EQ((frames::Bytes(buf.begin(), buf.begin() + 4)),
                      (frames::Bytes{a, 0, 0, static_cast<std::uint8_t>(a << 4)}));
            rig.link.ReadMemory(a, 0x0500, buf, 4);
            EXPECT_EQ(rig.link.ErrorCode, 0);
            EXPECT_EQ(buf[1], a);
        }
    }
    for (const std::uint8_t a : options.addresses) {
        // Eight requests reached each device; a loaded machine may delay a
        // reply past its budget and cost a retry, which the values above
        // show was answered right.
        EXPECT_GE(rig.host.device(a).requestCount(), 8) << "address " << int(a);
        EXPECT_LE(rig.host.device(a).requestCount(), 12) << "address " << int(a);
    }

    // An address nobody has, and one device of the three falling silent
    // while the other two go on.
    rig.link.RetryCount = 2;
    std::string id;
    rig.link.ReadDeviceId(2, id);
    EXPECT_EQ(rig.link.ErrorCode, 2);
    rig.host.device(5).setFault(RequestKind::Any, faults::silent());
    for (const std::uint8_t a : options.addresses) {
        rig.link.ReadDeviceId(a, id);
        EXPECT_EQ(rig.link.ErrorCode, a == 5 ? 2 : 0) << "address " << int(a);
    }
    rig.link.ClosePort();
}
