// End to end, in real time: the real window, the link with its QSerialPort
// backend, COM1 mapped in settings.ini to the simulated device on a
// pseudo-terminal.
#include "tests/window/cycle_fixture.h"

#include "simulator/sim_host.h"

#include <array>
#include <string>
#include <vector>

using namespace cycletest;
using namespace lornit::sim;

namespace {

// Each test runs once at 9600 and once at 19200 baud, and the simulated device is opened at the
// same speed.
class EndToEnd : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // The settings store the speed as an index into the speed list (9600, then 19200), so
        // 19200 maps to 1.
        const int speedIndex = GetParam() == 19200 ? 1 : 0;
        dir.writeIni("[Global]\nComPort=1\nSpeed=" + std::to_string(speedIndex) +
                     "\nBusAddr=7\n[Ports]\nCOM1=" + host.path() + "\n");
        // The device answers at bus address 7, the same address the settings give the window.
        host.device().update([](DeviceState& s) { s.address = 7; });
        form = lornit::test::MakeForm(dir);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        probe = std::make_unique<BoxProbe>(*form);
    }
    void TearDown() override {
        // The probe is dropped before the form it watches. ContinuousMode is cleared because that
        // global outlives the form.
        probe.reset();
        form.reset();
        ContinuousMode = false;
    }
    DeviceModel& device() { return host.device(); }

    // host is declared first so that it exists when SetUp writes its path into the settings.
    SimHost host{HostOptions{.baud = GetParam()}};
    RealLink real;
    lornit::test::ProgramDir dir;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<BoxProbe> probe;
};

INSTANTIATE_TEST_SUITE_P(Speeds, EndToEnd, ::testing::Values(9600, 19200));

TEST_P(EndToEnd, ASingleReadFillsTheWindow) {
    device().update([](DeviceState& s) {
        // 0xFFFFFFFF must show as 4294967295, a full unsigned 32-bit count, and 0x100 must show as
        // 256.
        s.counts = {0xFFFFFFFFu, 0x00000100u, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
        s.status = {0x01, 0x00, 0x00, 0x80};
        s.limitSwitches = {0x02, 0xFF, 0x00, 0x00};
    });
    QTest::mouseClick(form->mxFSB_Read, Qt::LeftButton);

    View d = Snapshot(*form);
    EXPECT_EQ(d.id, QStringLiteral("ЛОРНИТ-16 зав. № 0042"));
    EXPECT_EQ(d.version, QStringLiteral("ПО вер. 2.07"));
    EXPECT_EQ(d.counts[0], QStringLiteral("4294967295"));
    EXPECT_EQ(d.counts[1], QStringLiteral("256"));
    EXPECT_EQ(d.counts[2], QStringLiteral("0"));
    EXPECT_EQ(d.counts[15], QStringLiteral("13"));
    // Status bit b of byte k lights lamp 8k+b+1, so 0x01 in byte 0 is lamp 1 and 0x80 in byte 3 is
    // lamp 32. The switch bytes 0x02 and 0xFF light lamps 33 and 34.
    EXPECT_EQ(d.lamps, LampsOn({1, 32, 33, 34}));
    EXPECT_EQ(RequestTrail(device()), (std::vector<std::string>{"id", "version", "0400", "22", "0500"}));
    // Five requests, one attempt each in virtual time (single_read_test's);
    // here a loaded machine may add retries, which the trail folds.
    EXPECT_GE(device().requests().size(), 5U);
    EXPECT_LE(device().requests().size(), 25U);
    EXPECT_TRUE(probe->boxes.empty());
    // The port is closed again once the read ends.
    EXPECT_EQ(real.link.PortOpen, 0);

    device().update([](DeviceState& s) {
        s.status = {0x00, 0x80, 0x01, 0x00};
        s.limitSwitches = {0x00, 0x00, 0x01, 0x00};
    });
    QTest::mouseClick(form->mxFSB_Read, Qt::LeftButton);
    // 0x80 in byte 1 lights lamp 16, 0x01 in byte 2 lights lamp 17, and switch byte 0x01 at index
    // 2 lights lamp 35. The earlier lamps go off.
    EXPECT_EQ(Snapshot(*form).lamps, LampsOn({16, 17, 35}));
    EXPECT_TRUE(probe->boxes.empty());
}

TEST_P(EndToEnd, AFailingRequestIsReportedBeforeThePortIsClosed) {
    device().update([](DeviceState& s) {
        s.counts.fill(42);
        s.status = {0xFF, 0xFF, 0xFF, 0xFF};
    });
    // Only the register read fails, silently. The counts read before it have already reached the
    // window when the error box appears.
    device().setFault(RequestKind::ReadRegisters, faults::silent());
    QTest::mouseClick(form->mxFSB_Read, Qt::LeftButton);

    ASSERT_EQ(probe->boxes.size(), 1U);
    EXPECT_EQ(probe->boxes[0].text, kReadFailed);
    EXPECT_EQ(probe->boxes[0].caption, kErrorCaption);
    EXPECT_TRUE(probe->boxes[0].portOpen);
    EXPECT_EQ(probe->boxes[0].display.counts, std::vector<QString>(16, QStringLiteral("42")));
    // The channel lamps stay on picture 0 despite the 0xFF status, and the four switch lamps hold
    // no picture.
    EXPECT_EQ(probe->boxes[0].display.lamps, Join(LampsOn({}, 32), std::vector<int>(4, -1)));
    EXPECT_EQ(real.link.PortOpen, 0);
    EXPECT_EQ(real.link.Attempts, 5u);
    // (The device may not have read a request purged before the retry on a
    // loaded machine.)
    EXPECT_GE(device().requestCount(RequestKind::ReadRegisters), 1);
    EXPECT_LE(device().requestCount(RequestKind::ReadRegisters), 5);
    // The cycle stops at the failure, so the request at 0x0500 is never sent.
    EXPECT_EQ(device().requestCount({RequestKind::ReadMemory, 0x0500}), 0);
}

TEST_P(EndToEnd, APortThatCannotBeOpenedIsReported) {
    // The port map now points COM1 at a path that does not exist, replacing the path from the
    // settings.
    real.link.SetPortMap({{1, dir.dirPath().toStdString() + "/no-such-tty"}});
    QTest::mouseClick(form->mxFSB_Read, Qt::LeftButton);
    ASSERT_EQ(probe->boxes.size(), 1U);
    EXPECT_EQ(probe->boxes[0].text, kOpenFailed);
    EXPECT_EQ(probe->boxes[0].caption, kErrorCaption);
    EXPECT_TRUE(device().requests().empty());
    // Nothing was sent, and all 16 count labels stay empty.
    EXPECT_EQ(Snapshot(*form).counts, std::vector<QString>(16));
}

// Counts advance with the device, one cycle per 750 ms tick, until "Стоп".
TEST_P(EndToEnd, ContinuousReadingFollowsTheDevice) {
    device().update([](DeviceState& s) { s.counts.fill(1000); });
    QTest::mouseClick(form->mxFSB_ContRead, Qt::LeftButton);
    // Label19 shows channel 1's count and Label34 shows channel 16's.
    ASSERT_TRUE(RunUntil([&] { return form->Label19->Caption() == QStringLiteral("1000"); }));
    for (std::uint32_t next : {2000u, 3000u}) {
        device().update([&](DeviceState& s) {
            s.counts.fill(next);
            // The first status byte is next / 1000. So 2 lights lamp 2, and 3 lights lamps 1 and
            // 2, which is what stays shown after stopping.
            s.status = {static_cast<std::uint8_t>(next / 1000), 0, 0, 0};
        });
        ASSERT_TRUE(RunUntil([&] { return form->Label34->Caption() == QString::number(next); }));
    }
    QTest::mouseClick(form->mxFSB_ContRead, Qt::LeftButton);
    EXPECT_EQ(form->mxFSB_ContRead->Caption(), QStringLiteral("Непрерывно"));
    EXPECT_EQ(Snapshot(*form).lamps, Join(LampsOn({1, 2}, 32), std::vector<int>(4, 0)));

    // Whole cycles of four requests; a loaded machine may add retries, which
    // the trail folds (the counts of attempts are the virtual-time tests').
    const int seen = device().requestCount();
    const std::vector<std::string> trail = RequestTrail(device());
    ASSERT_FALSE(trail.empty());
    EXPECT_EQ(trail.size() % 4, 0u) << "whole cycles of four requests";
    for (std::size_t i = 0; i < trail.size(); ++i) {
        EXPECT_EQ(trail[i], (std::array<std::string, 4>{"0400", "0600", "22", "0500"})[i % 4]) << "request " << i;
    }
    // Continuous cycles never ask for the device id.
    EXPECT_EQ(device().requestCount(RequestKind::DeviceId), 0);
    // Waiting one second, longer than a 750 ms tick, would catch any request sent after stopping.
    QTest::qWait(1000);
    EXPECT_EQ(device().requestCount(), seen);  // stopped
    EXPECT_TRUE(probe->boxes.empty());
    EXPECT_EQ(real.link.PortOpen, 0);
}

}  // namespace
