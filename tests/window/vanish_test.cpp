// The device disappears in the middle of a reply (its side of the
// pseudo-terminal is closed, as when a USB adapter is pulled): the read ends
// with the read-failure message, nothing hangs or crashes, and the next read
// reports the port.
#include "tests/window/cycle_fixture.h"

#include "simulator/sim_host.h"

#include <chrono>
#include <thread>

using namespace cycletest;
using namespace lornit::sim;

namespace {

TEST(DeviceVanishes, MidReplyThenThePortIsReported) {
    SimHost host{HostOptions{.baud = 9600}};
    RealLink real;
    lornit::test::ProgramDir dir;
    dir.writeIni("[Global]\nComPort=1\nSpeed=0\nBusAddr=1\n[Ports]\nCOM1=" + host.path() + "\n");
    host.device().update([](DeviceState& s) {
        s.address = 1;
        s.counts.fill(7);
    });
    // The counts reply stops for two seconds after its 40th byte, so that the
    // plug is pulled in the middle of it however late the test wakes.
    host.device().setFault(Match(RequestKind::ReadMemory, 0x0400), faults::gap(40, 2000));
    auto form = lornit::test::MakeForm(dir);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    BoxProbe probe(*form);

    // The 71-byte counts reply takes about 74 ms at 9600 baud: pull the plug
    // some 30 ms into it, before its pause or during it.
    std::thread unplug([&host] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (host.device().requestCount(Match(RequestKind::ReadMemory, 0x0400)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        host.closeMaster();
    });
    QTest::mouseClick(form->mxFSB_Read, Qt::LeftButton);
    unplug.join();

    ASSERT_EQ(probe.boxes.size(), 1U);
    EXPECT_EQ(probe.boxes[0].text, kReadFailed);
    EXPECT_EQ(Snapshot(*form).counts, std::vector<QString>(16)) << "nothing half-read is shown";
    EXPECT_EQ(real.link.ErrorCode, 2);
    EXPECT_EQ(real.link.PortOpen, 0);

    // The next read finds no device behind the port.
    QTest::mouseClick(form->mxFSB_Read, Qt::LeftButton);
    ASSERT_EQ(probe.boxes.size(), 2U);
    EXPECT_EQ(probe.boxes[1].text, kOpenFailed);
    EXPECT_EQ(real.link.ErrorCode, 100);
}

}  // namespace
