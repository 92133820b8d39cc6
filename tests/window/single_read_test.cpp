// The single read against the simulated device in virtual time: what each
// request's answer turns into on the window, the order in which the lamps
// change, short replies, and every row of the failure table.
#include "tests/window/cycle_fixture.h"

#include <QEvent>

#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace cycletest;
using namespace lornit::sim;

namespace {

using SingleRead = VirtualCycleTest;

std::vector<QString> Counts(std::initializer_list<const char*> texts) {
    std::vector<QString> out;
    for (const char* t : texts) out.push_back(QString::fromLatin1(t));
    return out;
}

std::vector<QString> CountsFrom(std::uint32_t base) {
    std::vector<QString> out;
    for (std::uint32_t c = 1; c <= 16; ++c) out.push_back(QString::number(base + c));
    return out;
}

TEST_F(SingleRead, FillsTextsCountsAndLampsAndClosesThePort) {
    device().update([](DeviceState& s) {
        s.idText = Cp1251("ЛОРНИТ-16 зав. № 0042");
        s.versionText = Cp1251("ПО вер. 2.07");
        s.counts = {0xFFFFFFFFu, 0x00000100u, 0, 0x12345678u, 0x80000000u, 1, 2, 3,
                    4,           5,           6, 7,           8,           9, 10, 4000000000u};
        s.status = {0x01, 0x00, 0x00, 0x80};
        s.limitSwitches = {0x02, 0xFF, 0x00, 0x01};
    });
    QTest::mouseClick(form->mxFSB_Read, Qt::LeftButton);

    const View d = Snapshot(*form);
    EXPECT_EQ(d.id, QStringLiteral("ЛОРНИТ-16 зав. № 0042"));
    EXPECT_EQ(d.version, QStringLiteral("ПО вер. 2.07"));
    EXPECT_EQ(d.counts, Counts({"4294967295", "256", "0", "305419896", "2147483648", "1", "2", "3",
                                "4", "5", "6", "7", "8", "9", "10", "4000000000"}));
    EXPECT_EQ(d.lamps, LampsOn({1, 32, 33, 34, 36}));

    EXPECT_EQ(RequestTrail(device()),
              (std::vector<std::string>{"id", "version", "0400", "22", "0500"}));
    const auto requests = device().requests();
    ASSERT_EQ(requests.size(), 5U);  // each answered at the first attempt
    EXPECT_EQ(requests[2].count, 64);
    EXPECT_EQ(requests[3].count, 4);
    EXPECT_EQ(requests[4].count, 4);
    EXPECT_TRUE(probe->boxes.empty());
    EXPECT_EQ(line().opens, (std::vector<RecordingLine::Open>{{"/dev/ttyS0", 9600}}));
    EXPECT_EQ(line().closes, 1);
    EXPECT_EQ(Mod07->PortOpen, 0);
}

TEST_F(SingleRead, ChannelAndLimitSwitchLampsFollowTheirBytes) {
    struct Case {
        std::array<std::uint8_t, 4> status;
        std::array<std::uint8_t, 4> limits;
        std::set<int> red;
    } cases[] = {
        {{0x01, 0x00, 0x00, 0x80}, {0x00, 0x00, 0x00, 0x00}, {1, 32}},
        {{0x00, 0x80, 0x00, 0x00}, {0x01, 0x00, 0x00, 0x00}, {16, 33}},
        {{0x00, 0x00, 0x01, 0x00}, {0x00, 0x02, 0x00, 0x00}, {17, 34}},
        {{0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0xFF, 0x80}, {25, 35, 36}},
        {{0xFF, 0xFF, 0xFF, 0xFF}, {0x01, 0x01, 0x01, 0x01}, {1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                              10, 11, 12, 13, 14, 15, 16, 17, 18,
                                                              19, 20, 21, 22, 23, 24, 25, 26, 27,
                                                              28, 29, 30, 31, 32, 33, 34, 35, 36}},
        {{0xA5, 0x5A, 0x0F, 0xF0}, {0x00, 0x00, 0x00, 0x00}, {1, 3, 6, 8, 10, 12, 13, 15, 17, 18,
                                                              19, 20, 29, 30, 31, 32}},
        {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}, {}},
    };
    for (const Case& c : cases) {
        SetDevice(0, c.status, c.limits);
        Read();
        EXPECT_EQ(Snapshot(*form).lamps, LampsOn(c.red))
            << "status " << int{c.status[0]} << ' ' << int{c.status[1]} << ' ' << int{c.status[2]}
            << ' ' << int{c.status[3]};
    }
    EXPECT_TRUE(probe->boxes.empty());
}

// Records the order in which lamps are painted.
class PaintLog : public QObject {
public:
    explicit PaintLog(const TForm1& form) {
        for (int n = 1; n <= 36; ++n) {
            TImage* lamp = form.NumberedImage(n);
            lamp->installEventFilter(this);
            numbers_[lamp] = n;
        }
    }
    std::vector<int> order;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            order.push_back(numbers_.at(watched));
        }
        return false;
    }

private:
    std::map<QObject*, int> numbers_;
};

// Each lamp is on screen before the next one changes, in the order
// 1, 9, 17, 25, 2, 10, ... 32, then 33..36; lamps whose state stays the same
// are repainted too.
TEST_F(SingleRead, LampsArePaintedOneByOneInTheirOrder) {
    std::vector<int> expected;
    for (int k = 0; k < 8; ++k) {
        expected.insert(expected.end(), {k + 1, k + 9, k + 17, k + 25});
    }
    expected.insert(expected.end(), {33, 34, 35, 36});

    SetDevice(0, {0x0F, 0xF0, 0x33, 0xCC}, {1, 0, 1, 0});
    lornit::test::Settle();
    for (int round = 0; round < 2; ++round) {  // the second read changes nothing
        PaintLog log(*form);
        Read();
        // Read and recorded with no event loop in between: every paint
        // happened inside the handler, one per lamp, in the cycle's order.
        EXPECT_EQ(log.order, expected) << "round " << round;
    }
}

TEST_F(SingleRead, TextsAreWindows1251CutAtTheFirstZero) {
    using namespace std::string_literals;
    struct Case {
        std::string id;
        std::string version;
        QString shownId;
        QString shownVersion;
    } cases[] = {
        {Cp1251("ЛОРНИТ") + "\0tail"s, Cp1251("ПО № 3"), QStringLiteral("ЛОРНИТ"),
         QStringLiteral("ПО № 3")},
        {"\0hidden"s, "v1\0\0"s, QString(), QStringLiteral("v1")},
        {"\xAB\xC0\xFF\xBB"s, ""s, QStringLiteral("«Ая»"), QString()},
    };
    for (const Case& c : cases) {
        device().update([&](DeviceState& s) {
            s.idText = c.id;
            s.versionText = c.version;
        });
        Read();
        EXPECT_EQ(form->m_dev_ID->Caption(), c.shownId);
        EXPECT_EQ(form->m_PO_ver->Caption(), c.shownVersion);
    }
}

// Each row of the failure table: what a failing request leaves set, what
// keeps its previous state, and whether the read-failure box comes, which it
// does while the port is still open; the port is closed after it.
TEST_F(SingleRead, EachFailingRequestEndsTheCycleAsTheFailureTableSays) {
    struct Case {
        const char* what;
        Match match;
        Fault fault;
        bool idShown, versionShown, countsShown, channelLampsShown, limitLampsShown;
        std::vector<std::string> trail;
        bool box;
    } cases[] = {
        {"identification unanswered", RequestKind::DeviceId, faults::silent(), false, true, true, true,
         true, {"id", "version", "0400", "22", "0500"}, false},
        {"version with a bad checksum", RequestKind::SoftwareVersion, faults::wrongChecksum(), true,
         false, true, true, true, {"id", "version", "0400", "22", "0500"}, false},
        {"both texts unanswered", RequestKind::Any, faults::silent(), false, false, false, false, false,
         {"id", "version", "0400"}, true},
        {"counts unanswered", {RequestKind::ReadMemory, 0x0400}, faults::silent(), true, true, false,
         false, false, {"id", "version", "0400"}, true},
        {"counts too long", {RequestKind::ReadMemory, 0x0400}, faults::lengthAbove96(), true, true,
         false, false, false, {"id", "version", "0400"}, true},
        {"status unanswered", RequestKind::ReadRegisters, faults::silent(), true, true, true, false,
         false, {"id", "version", "0400", "22"}, true},
        {"status with a bad complement", RequestKind::ReadRegisters, faults::wrongComplement(), true,
         true, true, false, false, {"id", "version", "0400", "22"}, true},
        {"limit switches unanswered", {RequestKind::ReadMemory, 0x0500}, faults::silent(), true, true,
         true, true, false, {"id", "version", "0400", "22", "0500"}, true},
        {"limit switches cut short", {RequestKind::ReadMemory, 0x0500}, faults::cutAfter(8), true, true,
         true, true, false, {"id", "version", "0400", "22", "0500"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Before: everything set from the first values.
        SetDevice(1000, {0xFF, 0xFF, 0xFF, 0xFF}, {1, 1, 1, 1}, "old id", "old version");
        Read();
        const View before = Snapshot(*form);
        Forget();
        SetDevice(2000, {0x00, 0x00, 0x00, 0x00}, {0, 0, 0, 0}, "new id", "new version");
        device().setFault(c.match, c.fault);
        const int closesBefore = line().closes;
        Read();

        View expected = before;
        if (c.idShown) expected.id = QStringLiteral("new id");
        else expected.id.clear();
        if (c.versionShown) expected.version = QStringLiteral("new version");
        else expected.version.clear();
        if (c.countsShown) expected.counts = CountsFrom(2000);
        for (int n = 1; n <= 32; ++n) {
            if (c.channelLampsShown) expected.lamps[static_cast<std::size_t>(n - 1)] = 0;
        }
        for (int n = 33; n <= 36; ++n) {
            if (c.limitLampsShown) expected.lamps[static_cast<std::size_t>(n - 1)] = 0;
        }
        EXPECT_EQ(Snapshot(*form), expected);
        EXPECT_EQ(RequestTrail(device()), c.trail);

        if (c.box) {
            ASSERT_EQ(probe->boxes.size(), 1U);
            const SeenBox& box = probe->boxes[0];
            EXPECT_EQ(box.text, kReadFailed);
            EXPECT_EQ(box.caption, kErrorCaption);
            EXPECT_EQ(box.flags, kErrorFlags);
            EXPECT_TRUE(box.portOpen);
            EXPECT_EQ(box.display, expected);  // set before the box, not after
        } else {
            EXPECT_TRUE(probe->boxes.empty());
        }
        EXPECT_EQ(line().closes, closesBefore + 1);
        EXPECT_EQ(Mod07->PortOpen, 0);
    }
}

// Bytes a short reply does not deliver read as zero: from the start of the
// cycle for the counts, from the 16-byte clearing for the status and limit
// bytes (the bytes of the previous request must not show through).
TEST_F(SingleRead, ShortRepliesReadTheMissingBytesAsZero) {
    const std::vector<QString> full(16, QStringLiteral("4294967295"));
    std::vector<QString> cut = full;
    cut[15] = QStringLiteral("4294901760");  // FF FF then two zero bytes
    struct Case {
        const char* what;
        Match match;
        int bytes;
        std::array<std::uint8_t, 4> status;
        std::array<std::uint8_t, 4> limits;
        std::vector<QString> counts;
        std::set<int> red;
    } cases[] = {
        {"62 count bytes", {RequestKind::ReadMemory, 0x0400}, 62, {0x01, 0, 0, 0}, {0, 0, 0, 0}, cut, {1}},
        // Without the clearing, bytes 2 and 3 of the counts would light
        // every short-circuit lamp.
        {"2 status bytes", RequestKind::ReadRegisters, 2, {0x01, 0x80, 0xFF, 0xFF}, {0, 0, 0, 0}, full,
         {1, 16}},
        // Without the clearing, status bytes 2 and 3 would light №3 and №4.
        {"2 limit-switch bytes", {RequestKind::ReadMemory, 0x0500}, 2, {0, 0, 0x01, 0x80},
         {0x01, 0x02, 0xFF, 0xFF}, full, {17, 32, 33, 34}},
        {"no limit-switch bytes", {RequestKind::ReadMemory, 0x0500}, 0, {0x01, 0x01, 0x01, 0x01},
         {0x01, 0x01, 0x01, 0x01}, full, {1, 9, 17, 25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Everything red first, so that lamps that must turn grey are seen to.
        SetDevice(0, {0xFF, 0xFF, 0xFF, 0xFF}, {1, 1, 1, 1});
        Read();
        Forget();
        device().update([&](DeviceState& s) {
            s.counts.fill(0xFFFFFFFFu);
            s.status = c.status;
            s.limitSwitches = c.limits;
        });
        device().setFault(c.match, faults::dataCount(c.bytes));
        Read();
        const View d = Snapshot(*form);
        EXPECT_EQ(d.counts, c.counts);
        EXPECT_EQ(d.lamps, LampsOn(c.red));
        EXPECT_TRUE(probe->boxes.empty());
    }
}

// A port that cannot be opened: the box, no request, nothing changed, and
// continuous reading (if on) stays on.
TEST_F(SingleRead, APortThatCannotBeOpenedChangesNothing) {
    SetDevice(1000, {0xFF, 0, 0, 0}, {1, 0, 0, 0}, "old id", "old version");
    Read();
    const View before = Snapshot(*form);
    Forget();
    form->mxFSB_ContReadClick(form->mxFSB_ContRead);
    line().openSucceeds = false;
    SetDevice(2000, {0, 0, 0, 0}, {0, 0, 0, 0});

    Read();
    ASSERT_EQ(probe->boxes.size(), 1U);
    EXPECT_EQ(probe->boxes[0].text, kOpenFailed);
    EXPECT_EQ(probe->boxes[0].text.size(), 43);
    EXPECT_EQ(probe->boxes[0].caption, kErrorCaption);
    EXPECT_EQ(probe->boxes[0].flags, kErrorFlags);
    EXPECT_EQ(Snapshot(*form), before);
    EXPECT_TRUE(device().requests().empty());
    EXPECT_EQ(Mod07->PortOpen, 0);
    EXPECT_TRUE(ContinuousMode);
    EXPECT_TRUE(form->Timer1->Enabled());
    EXPECT_EQ(form->mxFSB_ContRead->Caption(), QStringLiteral("Стоп"));
    EXPECT_EQ(kReadFailed.size(), 44);
}

// Port number and rate come from the lists: index + 1 and (index + 1) x 9600,
// no selection giving 0, handed on as they are. Port 0 names no device, so
// the link cannot open it and the line is never asked.
TEST_F(SingleRead, PortNumberAndRateComeFromTheListsNoSelectionGivingZero) {
    struct Case {
        int portIndex, speedIndex;
        std::vector<RecordingLine::Open> opens;
    } cases[] = {
        {0, 0, {{"port-1", 9600}}},
        {5, 1, {{"port-6", 19200}}},
        {2, -1, {{"port-3", 0}}},
        {-1, 1, {}},
        {-1, -1, {}},
    };
    Mod07->SetPortMap({{1, "port-1"}, {3, "port-3"}, {6, "port-6"}});
    line().openSucceeds = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.portIndex << ", " << c.speedIndex);
        line().opens.clear();
        probe->boxes.clear();
        form->mxFCB_ComPort->setItemIndex(c.portIndex);
        form->mxFCB_Speed->setItemIndex(c.speedIndex);
        Read();
        EXPECT_EQ(line().opens, c.opens);
        ASSERT_EQ(probe->boxes.size(), 1U);
        EXPECT_EQ(probe->boxes[0].text, kOpenFailed);
        EXPECT_TRUE(device().requests().empty());
    }
}

// The bus address is the edit's value rounded half to even; its low 8 bits
// go out, also for a typed value that has not been range-checked yet.
TEST_F(SingleRead, EveryRequestGoesToTheEditsAddressLow8Bits) {
    struct Case {
        const char* text;
        std::uint8_t address;
    } cases[] = {
        {"128", 0x80}, {"0", 0x00}, {"200", 0xC8}, {"300", 0x2C}, {"1e2", 100},
        {"2.5", 2},    {"3.5", 4},  {"", 0},
    };
    lornit::test::BoxRecorder quiet;  // the settings write of a typed value
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        device().clearRequests();
        device().update([&](DeviceState& s) { s.address = c.address; });
        form->mxFFE_BusAddr->setText(lornit::test::LocaleNumber(c.text));
        Read();
        const auto requests = device().requests();
        ASSERT_EQ(requests.size(), 5U);  // all answered at once
        for (const auto& r : requests) {
            EXPECT_EQ(r.address, c.address);
        }
    }
    EXPECT_TRUE(probe->boxes.empty());
}

// An address too large to convert ends the cycle with the general error
// box right after the port was opened, sends nothing, changes nothing, and
// leaves the port closed behind it: the next cycle must not inherit it.
TEST_F(SingleRead, AnUnconvertibleAddressEndsTheCycleWithThePortClosed) {
    SetDevice(1000, {0x0F, 0, 0, 0}, {1, 0, 1, 0}, "old id", "old version");
    Read();
    const View before = Snapshot(*form);
    Forget();
    {
        lornit::test::BoxRecorder quiet;  // the settings write refuses 1e19 too
        form->mxFFE_BusAddr->setText(QStringLiteral("1e19"));
    }
    const std::vector<std::function<void()>> handlers = {[this] { Read(); }, [this] { Tick(); }};
    for (const auto& handler : handlers) {
        line().opens.clear();
        line().closes = 0;
        probe->boxes.clear();
        handler();
        ASSERT_EQ(probe->boxes.size(), 1U);
        EXPECT_EQ(probe->boxes[0].text, QStringLiteral("Invalid floating point operation"));
        EXPECT_EQ(probe->boxes[0].caption, kTitle);
        EXPECT_EQ(probe->boxes[0].flags, kErrorFlags);
        EXPECT_EQ(line().opens.size(), 1U);
        EXPECT_EQ(line().closes, 1);
        EXPECT_FALSE(line().isOpen);
        EXPECT_EQ(Mod07->PortOpen, 0);
        EXPECT_TRUE(device().requests().empty());
        EXPECT_EQ(Snapshot(*form), before);
    }
}

}  // namespace
