// Continuous reading over the virtual link: the tick's cycle, its silent
// failures, the toggle, and the cycles that ticks run while a message box
// is open (the timer itself runs in real time here).
#include "tests/window/cycle_fixture.h"

#include <functional>
#include <string>
#include <vector>

using namespace cycletest;
using namespace lornit::sim;

namespace {

using Continuous = VirtualCycleTest;

std::vector<QString> CountsFrom(std::uint32_t base) {
    std::vector<QString> out;
    for (std::uint32_t c = 1; c <= 16; ++c) out.push_back(QString::number(base + c));
    return out;
}

TEST_F(Continuous, ACycleRefreshesCountsAndLampsButNotTheTexts) {
    SetDevice(1000, {0, 0, 0, 0}, {0, 0, 0, 0}, "old id", "old version");
    Read();
    Forget();
    SetDevice(2000, {0x01, 0x00, 0x00, 0x80}, {0x00, 0x02, 0x00, 0xFF}, "new id", "new version");
    device().update([](DeviceState& s) { s.byte0600 = 0x5A; });

    Tick();
    const View d = Snapshot(*form);
    EXPECT_EQ(d.id, QStringLiteral("old id"));
    EXPECT_EQ(d.version, QStringLiteral("old version"));
    EXPECT_EQ(d.counts, CountsFrom(2000));
    EXPECT_EQ(d.lamps, LampsOn({1, 32, 34, 36}));
    EXPECT_EQ(RequestTrail(device()), (std::vector<std::string>{"0400", "0600", "22", "0500"}));
    const auto requests = device().requests();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(requests[1].count, 1);
    EXPECT_TRUE(probe->boxes.empty());
    EXPECT_EQ(Mod07->PortOpen, 0);
    EXPECT_FALSE(line().isOpen);
}

// A failing data request ends the cycle without a word; only a failing
// 0x0600 request goes unnoticed altogether.
TEST_F(Continuous, FailuresAreSilentAndA0600FailureDoesNotStopTheCycle) {
    struct Case {
        const char* what;
        Match match;
        bool countsShown, channelLampsShown, limitLampsShown;
        std::vector<std::string> trail;
    } cases[] = {
        {"0x0400", {RequestKind::ReadMemory, 0x0400}, false, false, false, {"0400"}},
        {"0x0600", {RequestKind::ReadMemory, 0x0600}, true, true, true, {"0400", "0600", "22", "0500"}},
        {"0x22", RequestKind::ReadRegisters, true, false, false, {"0400", "0600", "22"}},
        {"0x0500", {RequestKind::ReadMemory, 0x0500}, true, true, false, {"0400", "0600", "22", "0500"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetDevice(1000, {0xFF, 0xFF, 0xFF, 0xFF}, {1, 1, 1, 1});
        Tick();
        const View before = Snapshot(*form);
        Forget();
        SetDevice(2000, {0x00, 0x00, 0x00, 0x00}, {0, 0, 0, 0});
        device().setFault(c.match, faults::silent());
        const int closesBefore = line().closes;
        Tick();

        View expected = before;
        if (c.countsShown) expected.counts = CountsFrom(2000);
        for (int n = 1; n <= 36; ++n) {
            if (n <= 32 ? c.channelLampsShown : c.limitLampsShown) {
                expected.lamps[static_cast<std::size_t>(n - 1)] = 0;
            }
        }
        EXPECT_EQ(Snapshot(*form), expected);
        EXPECT_EQ(RequestTrail(device()), c.trail);
        EXPECT_TRUE(probe->boxes.empty());
        EXPECT_EQ(line().closes, closesBefore + 1);
    }
}

TEST_F(Continuous, APortThatCannotBeOpenedIsReportedAndReadingStaysOn) {
    form->mxFSB_ContReadClick(form->mxFSB_ContRead);
    line().openSucceeds = false;
    Tick();
    Tick();
    ASSERT_EQ(probe->boxes.size(), 2U);  // one per tick, one after the other
    for (const SeenBox& box : probe->boxes) {
        EXPECT_EQ(box.text, kOpenFailed);
        EXPECT_EQ(box.caption, kErrorCaption);
        EXPECT_EQ(box.flags, kErrorFlags);
    }
    EXPECT_TRUE(ContinuousMode);
    EXPECT_TRUE(form->Timer1->Enabled());
    EXPECT_EQ(form->mxFSB_ContRead->Caption(), QStringLiteral("Стоп"));
    EXPECT_TRUE(device().requests().empty());
}

TEST_F(Continuous, TheToggleSwitchesCaptionModeAndTimerAndRunsNoCycle) {
    EXPECT_FALSE(ContinuousMode);
    EXPECT_EQ(form->mxFSB_ContRead->Caption(), QStringLiteral("Непрерывно"));
    QTest::mouseClick(form->mxFSB_ContRead, Qt::LeftButton);
    EXPECT_TRUE(ContinuousMode);
    EXPECT_TRUE(form->Timer1->Enabled());
    EXPECT_EQ(form->Timer1->interval(), 750);
    EXPECT_EQ(form->mxFSB_ContRead->Caption(), QStringLiteral("Стоп"));
    EXPECT_TRUE(device().requests().empty());

    // A single read while reading continuously also refreshes the texts.
    SetDevice(0, {0, 0, 0, 0}, {0, 0, 0, 0}, "id now", "version now");
    QTest::mouseClick(form->mxFSB_Read, Qt::LeftButton);
    EXPECT_EQ(form->m_dev_ID->Caption(), QStringLiteral("id now"));
    EXPECT_EQ(form->m_PO_ver->Caption(), QStringLiteral("version now"));
    EXPECT_TRUE(ContinuousMode);

    QTest::mouseClick(form->mxFSB_ContRead, Qt::LeftButton);
    EXPECT_FALSE(ContinuousMode);
    EXPECT_FALSE(form->Timer1->Enabled());
    EXPECT_EQ(form->mxFSB_ContRead->Caption(), QStringLiteral("Непрерывно"));
}

// The first cycle comes one interval after switching on; two clicks within
// it leave nothing to run.
TEST_F(Continuous, TwoQuickTogglesRunNoCycle) {
    QTest::mouseClick(form->mxFSB_ContRead, Qt::LeftButton);
    QTest::mouseClick(form->mxFSB_ContRead, Qt::LeftButton);
    QTest::qWait(1000);
    EXPECT_TRUE(device().requests().empty());
    EXPECT_EQ(line().opens.size(), 0U);
    EXPECT_EQ(form->mxFSB_ContRead->Caption(), QStringLiteral("Непрерывно"));
    EXPECT_FALSE(form->Timer1->Enabled());
}

// A tick already delivered but not yet run when reading is switched off is
// dropped, as the stopped timer's pending tick would be.
TEST_F(Continuous, ATickPendingWhenReadingStopsIsDropped) {
    form->mxFSB_ContReadClick(form->mxFSB_ContRead);
    emit form->Timer1->OnTimer(form->Timer1);  // queued, not yet run
    form->mxFSB_ContReadClick(form->mxFSB_ContRead);
    lornit::test::Settle();
    EXPECT_TRUE(device().requests().empty());

    form->mxFSB_ContReadClick(form->mxFSB_ContRead);
    emit form->Timer1->OnTimer(form->Timer1);
    lornit::test::Settle();
    EXPECT_EQ(RequestTrail(device()), (std::vector<std::string>{"0400", "0600", "22", "0500"}));
}

// While a cycle's box is open its event loop goes on delivering ticks, and
// each runs a complete cycle; none of them opens a second box. Once the box
// is closed, the next failing tick shows its box again.
TEST_F(Continuous, TicksRunCyclesWhileABoxIsOpenButOpenNoSecondBox) {
    int ticks = 0;
    QObject::connect(form->Timer1, &TTimer::OnTimer, form.get(), [&] { ++ticks; });
    struct Case {
        const char* what;
        QString text;
        std::function<void()> breakIt;
        // What the two cycles inside the box did with the port.
        std::size_t opensInBox;
        int closesInBox;
    } cases[] = {
        // Each cycle tries to open the port and fails.
        {"port cannot be opened", kOpenFailed, [this] { line().openSucceeds = false; }, 3, 0},
        // The first nested cycle goes on with the port the first one left
        // open and closes it; the second opens it anew and closes it.
        {"address cannot be converted", QStringLiteral("Invalid floating point operation"),
         [this] {
             lornit::test::BoxRecorder quiet;
             form->mxFFE_BusAddr->setText(QStringLiteral("1e19"));
         },
         2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.breakIt();
        ticks = 0;
        line().opens.clear();
        line().closes = 0;
        probe->boxes.clear();
        std::size_t opensInBox = 0;
        int closesInBox = -1;
        // The first box stays open until two more ticks have run their
        // cycles inside it.
        probe->whileOpen = [&](std::size_t shown) {
            if (shown == 1) {
                EXPECT_TRUE(RunUntil([&] { return ticks >= 3; }));
                lornit::test::Settle();  // the third tick's cycle
                opensInBox = line().opens.size();
                closesInBox = line().closes;
            }
        };
        form->mxFSB_ContReadClick(form->mxFSB_ContRead);
        ASSERT_TRUE(RunUntil([this] { return probe->boxes.size() >= 2; }));
        form->mxFSB_ContReadClick(form->mxFSB_ContRead);

        EXPECT_EQ(opensInBox, c.opensInBox);
        EXPECT_EQ(closesInBox, c.closesInBox);
        // Never two boxes at once; the tick after the box shows its own.
        EXPECT_EQ(probe->maxDepth(), 1);
        ASSERT_EQ(probe->boxes.size(), 2U);
        for (const SeenBox& box : probe->boxes) {
            EXPECT_EQ(box.text, c.text);
        }
        EXPECT_EQ(Mod07->PortOpen, 0);
        EXPECT_TRUE(device().requests().empty());

        probe->whileOpen = nullptr;
        line().openSucceeds = true;
        lornit::test::BoxRecorder quiet;
        form->mxFFE_BusAddr->setText(QStringLiteral("0"));
    }
}

// Ticks during a single read's read-failure box find the port still open,
// use it and close it; the read's own ClosePort afterwards does nothing.
TEST_F(Continuous, TicksDuringAReadFailureBoxUseTheOpenPortAndCloseIt) {
    SetDevice(1000, {0, 0, 0, 0}, {0, 0, 0, 0});
    // The single read's five attempts at 0x0500 go unanswered, later ones
    // are answered.
    device().answerFrom({RequestKind::ReadMemory, 0x0500}, 6);
    probe->whileOpen = [this](std::size_t) {
        SetDevice(2000, {0x01, 0, 0, 0}, {0, 0, 0, 0x01});
        EXPECT_TRUE(RunUntil([this] { return line().closes >= 1; }));
        // Shown while the box is still open, by the tick's cycle.
        EXPECT_EQ(Snapshot(*form).counts, CountsFrom(2000));
        EXPECT_EQ(Snapshot(*form).lamps, LampsOn({1, 36}));
        EXPECT_EQ(line().opens.size(), 1U);  // the read's port, not a new one
        EXPECT_EQ(Mod07->PortOpen, 0);
    };
    form->mxFSB_ContReadClick(form->mxFSB_ContRead);
    Read();
    form->mxFSB_ContReadClick(form->mxFSB_ContRead);

    ASSERT_EQ(probe->boxes.size(), 1U);
    EXPECT_EQ(probe->boxes[0].text, kReadFailed);
    EXPECT_EQ(line().closes, 1);
    EXPECT_EQ(line().opens.size(), 1U);
    EXPECT_EQ(Mod07->PortOpen, 0);
}

}  // namespace
