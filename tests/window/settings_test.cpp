// The operator's choices in settings.ini: loaded once at start-up, each
// written back at once when its control changes, failures shown by the
// general error handling while the program goes on.
#include "tests/support/window_fixture.h"

#include <QDateTime>
#include <QDir>

#include "device_link/Umod07.h"

#include <optional>

namespace {

using lornit::test::BoxRecorder;
using lornit::test::LocaleNumber;
using lornit::test::MakeForm;
using lornit::test::PressKey;
using lornit::test::ProgramDir;
using lornit::test::Settle;
using lornit::test::ShowActive;
using lornit::test::TypeText;

// Caption that every error box in these tests must carry, whether the box comes from a settings
// write or from a conversion error.
const QString kTitle = QStringLiteral("Чтение интеграторов ЛОРНИТ v 1.3");

// Backdates the file, so that any rewrite shows in its modification time.
void backdate(const ProgramDir& dir) {
    // QFile::setFileTime works only on an open file, so the file is opened read-write first.
    QFile file(dir.iniPath());
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0)),
                                 QFileDevice::FileModificationTime));
}

bool rewritten(const ProgramDir& dir) {
    // The limit is one day after the backdated stamp, so only a write made during the test counts
    // as a rewrite, never the stamp itself.
    return QFileInfo(dir.iniPath()).lastModified() > QDateTime(QDate(2001, 1, 2), QTime(0, 0));
}

// The [Global] value of `key` as the file holds it now.
std::string stored(const ProgramDir& dir, const char* key) {
    return TIniFile(dir.iniPath()).ReadString("Global", key, "<none>");
}

struct StartCase {
    const char* name;
    std::optional<std::string> ini;  // nullopt: no settings.ini at all
    // Expected ItemIndex is ComPort minus one, so ComPort=3 gives 2; a number outside the list,
    // such as 0 or 9, gives -1.
    int port;                        // list index; -1 none
    // List index as stored: Speed=1 gives 1; an index past the list gives -1, and text that is not
    // a number falls back to 0.
    int speed;
    const char* address;
    // When set, the exact text expected after start-up; "3 1 17" shows that an in-range address
    // still rewrites the file, with the CRLF endings turned into LF.
    std::optional<std::string> after;  // the file after start-up; nullopt: untouched
};

TEST(SettingsStart, LoadsTheThreeChoicesAndWritesBackOnlyAChangedAddress) {
    // Only an address that parses but differs from its shown form is written back: 300 is clamped
    // to 128, and 0x1F, $1f and "   +5" become 31, 31 and 5. An address of -5 shows 0 but leaves
    // the file alone. "other case" shows that section and key names match regardless of case.
    const StartCase cases[] = {
        {"no file", std::nullopt, 0, 0, "0", std::nullopt},
        {"3 1 17", "[Global]\r\nComPort=3\r\nSpeed=1\r\nBusAddr=17\r\n", 2, 1, "17",
         "[Global]\nComPort=3\nSpeed=1\nBusAddr=17\n"},
        {"port 0", "[Global]\nComPort=0\n", -1, 0, "0", std::nullopt},
        {"port 9", "[Global]\nComPort=9\n", -1, 0, "0", std::nullopt},
        {"port lowest int", "[Global]\nComPort=-2147483648\n", -1, 0, "0", std::nullopt},
        {"speed 5", "[Global]\nSpeed=5\n", 0, -1, "0", std::nullopt},
        {"speed junk", "[Global]\nSpeed=fast\n", 0, 0, "0", std::nullopt},
        {"address 300", "[Global]\nBusAddr=300\n", 0, 0, "128", "[Global]\nBusAddr=128\n"},
        {"address -5", "[Global]\nBusAddr=-5\n", 0, 0, "0", std::nullopt},
        {"address 0x1F", "[Global]\nBusAddr=0x1F\n", 0, 0, "31", "[Global]\nBusAddr=31\n"},
        {"address $1f", "[Global]\nBusAddr=$1f\n", 0, 0, "31", "[Global]\nBusAddr=31\n"},
        {"address junk", "[Global]\nBusAddr=12abc\n", 0, 0, "0", std::nullopt},
        {"address beyond 32 bits", "[Global]\nBusAddr=4294967296\n", 0, 0, "0", std::nullopt},
        {"signed with blanks", "[Global]\nBusAddr=   +5\n", 0, 0, "5", "[Global]\nBusAddr=5\n"},
        {"other case", "[gLoBaL]\ncomport=2\nSPEED=1\n", 1, 1, "0", std::nullopt},
        {"other section", "[Local]\nComPort=4\n", 0, 0, "0", std::nullopt},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramDir dir;
        BoxRecorder boxes;
        if (c.ini) {
            dir.writeIni(*c.ini);
            // Backdating comes after writeIni, so that the test's own write does not count as a
            // rewrite.
            backdate(dir);
        }
        auto form = MakeForm(dir);
        EXPECT_EQ(form->mxFCB_ComPort->ItemIndex(), c.port);
        EXPECT_EQ(form->mxFCB_Speed->ItemIndex(), c.speed);
        EXPECT_EQ(form->mxFFE_BusAddr->text(), QString::fromLatin1(c.address));
        if (!c.ini) {
            // Start-up with no settings.ini must not create one.
            EXPECT_FALSE(dir.iniExists());
        } else if (!c.after) {
            EXPECT_FALSE(rewritten(dir));
            EXPECT_EQ(dir.readIni(), *c.ini);
        } else {
            EXPECT_TRUE(rewritten(dir));
            EXPECT_EQ(dir.readIni(), *c.after);
        }
        // No start case may show a box, including the ones that rewrite the file.
        EXPECT_TRUE(boxes.boxes.empty());
    }
}

TEST(SettingsStart, ListWithNoEntryShowsAnEmptyText) {
    ProgramDir dir;
    // ComPort=7 is past the list, so the index is -1 and the combo shows no text.
    dir.writeIni("[Global]\nComPort=7\n");
    auto form = MakeForm(dir);
    EXPECT_TRUE(form->mxFCB_ComPort->currentText().isEmpty());
}

TEST(SettingsStart, PortsSectionMapsComPortsForTheLink) {
    ProgramDir dir;
    // Keys in [ports] match regardless of case, and blanks around the '=' are dropped, as "COM6 =
    // /dev/ttyUSB3" shows.
    dir.writeIni("[ports]\ncom1=/tmp/lornit-sim.tty\nCOM6 = /dev/ttyUSB3\nCOM7=/dev/null\n");
    // The link must exist before the form loads the port map, and it is finalised only after the
    // form is gone.
    Umod07Initialize();
    auto form = MakeForm(dir);
    EXPECT_EQ(Mod07->ResolvePortName(1), "/tmp/lornit-sim.tty");
    EXPECT_EQ(Mod07->ResolvePortName(6), "/dev/ttyUSB3");
#ifndef _WIN32
    // An unmapped port n falls back to /dev/ttyS(n-1).
    EXPECT_EQ(Mod07->ResolvePortName(2), "/dev/ttyS1");
#endif
    form.reset();
    Umod07Finalize();
}

class SettingsWrite : public ::testing::Test {
protected:
    void SetUp() override {
        dir.writeIni("; operator settings\n[Global]\nComPort=1\nSpeed=0\nBusAddr=17\n");
        form = MakeForm(dir);
        ShowActive(*form);
        // FocusList's tab counts assume that the address edit starts with the focus.
        ASSERT_EQ(QApplication::focusWidget(), form->mxFFE_BusAddr);
    }
    void TearDown() override {
        // Restores the owner's write permission, which some tests remove, so that the temporary
        // folder can be deleted afterwards.
        QFile::setPermissions(dir.dirPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner);
        QFile::setPermissions(dir.iniPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    // Tabs from the address edit to the port list (1) or the speed list (2).
    void FocusList(int tabs) {
        for (int i = 0; i < tabs; ++i) PressKey(Qt::Key_Tab);
    }

    // The BusAddr value after each keystroke.
    std::vector<std::string> TypeAndRecord(const QString& keys) {
        std::vector<std::string> written;
        for (const QChar key : keys) {
            // One character at a time, so that each keystroke's write can be observed on its own.
            TypeText(QString(key));
            written.push_back(stored(dir, "BusAddr"));
        }
        return written;
    }

    ProgramDir dir;
    BoxRecorder boxes;
    std::unique_ptr<TForm1> form;
};

TEST_F(SettingsWrite, ChoosingAnEntryWritesItAtOnce) {
    FocusList(1);
    // One Down step moves from COM1 to COM2, and the stored ComPort is the index plus one; two
    // more steps give 4.
    PressKey(Qt::Key_Down);
    EXPECT_EQ(form->mxFCB_ComPort->currentText(), "COM2");
    EXPECT_EQ(stored(dir, "ComPort"), "2");
    PressKey(Qt::Key_Down);
    PressKey(Qt::Key_Down);
    EXPECT_EQ(stored(dir, "ComPort"), "4");
    PressKey(Qt::Key_Tab);
    PressKey(Qt::Key_Down);
    EXPECT_EQ(form->mxFCB_Speed->currentText(), "19200");
    // Unlike ComPort, Speed is stored as the bare index: 19200 is index 1.
    EXPECT_EQ(stored(dir, "Speed"), "1");
    EXPECT_EQ(stored(dir, "BusAddr"), "17");
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(SettingsWrite, EveryKeystrokeInTheAddressWritesIt) {
    form->mxFFE_BusAddr->selectAll();
    PressKey(Qt::Key_Delete);
    // An emptied edit is written as 0.
    EXPECT_EQ(stored(dir, "BusAddr"), "0");
    EXPECT_EQ(TypeAndRecord("125"), (std::vector<std::string>{"1", "12", "125"}));
}

TEST_F(SettingsWrite, OutOfRangeAddressIsWrittenAsTypedThenRestoredOnLeaving) {
    form->mxFFE_BusAddr->selectAll();
    PressKey(Qt::Key_Delete);
    // While the operator types, each intermediate value is written unchecked, including 300, which
    // is out of range.
    EXPECT_EQ(TypeAndRecord("300"), (std::vector<std::string>{"3", "30", "300"}));
    // Leaving the edit checks the range: the last accepted value, 17, returns both to the edit and
    // to the file, and the focus stays on the edit.
    PressKey(Qt::Key_Tab);
    EXPECT_EQ(form->mxFFE_BusAddr->text(), "17");
    EXPECT_EQ(stored(dir, "BusAddr"), "17");
    EXPECT_EQ(QApplication::focusWidget(), form->mxFFE_BusAddr);
}

TEST_F(SettingsWrite, ClickingReadKeepsTheTypedAddressInTheFile) {
    form->mxFFE_BusAddr->selectAll();
    TypeText("300");
    QTest::mouseClick(form->mxFSB_Read, Qt::LeftButton);
    Settle();
    // The click does not run the range check, so the unchecked 300 stays in the file.
    EXPECT_EQ(stored(dir, "BusAddr"), "300");
}

// Nearest integer, a half to the even neighbour, low 32 bits kept.
TEST_F(SettingsWrite, AddressIsWrittenAsTheNearestIntegerHalfToEven) {
    const std::pair<const char*, const char*> cases[] = {
        {"2.5", "2"},        {"3.5", "4"},           {"0.5", "0"},
        {"17.49", "17"},     {"4294967301", "5"},    {"2147483648", "-2147483648"},
        {"9e18", "-494665728"},
    };
    for (const auto& [text, written] : cases) {
        form->mxFFE_BusAddr->setText(LocaleNumber(text));  // as if pasted
        EXPECT_EQ(stored(dir, "BusAddr"), written) << text;
    }
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(SettingsWrite, AddressBeyond64BitsShowsTheConversionErrorAndWritesNothing) {
    form->mxFFE_BusAddr->selectAll();
    TypeText("1e1");
    // "1e1" is written as 10.
    ASSERT_EQ(stored(dir, "BusAddr"), "10");
    // The added 9 makes 1e19, which exceeds the signed 64-bit range, so the conversion fails with
    // the box and nothing is written.
    TypeText("9");
    ASSERT_EQ(boxes.boxes.size(), 1U);
    EXPECT_EQ(boxes.boxes[0].text, "Invalid floating point operation");
    EXPECT_EQ(boxes.boxes[0].caption, kTitle);
    EXPECT_EQ(boxes.boxes[0].flags, lornit::kMbIconError);
    EXPECT_EQ(stored(dir, "BusAddr"), "10");
    EXPECT_EQ(form->mxFFE_BusAddr->text(), "1e19");
}

TEST_F(SettingsWrite, ReadOnlyFileShowsTheMessageAndKeepsTheChoice) {
    const std::string before = dir.readIni();
    ASSERT_TRUE(QFile::setPermissions(dir.iniPath(), QFileDevice::ReadOwner | QFileDevice::ReadGroup |
                                                         QFileDevice::ReadOther));
    FocusList(1);
    PressKey(Qt::Key_Down);
    PressKey(Qt::Key_Down);
    EXPECT_EQ(form->mxFCB_ComPort->currentText(), "COM3");
    const QString expected =
        QStringLiteral("Unable to write to %1.").arg(QDir::toNativeSeparators(dir.iniPath()));
    // Each of the two Down steps tries to write again and shows its own box.
    ASSERT_EQ(boxes.boxes.size(), 2U);  // every change tries again
    for (const auto& box : boxes.boxes) {
        EXPECT_EQ(box.text, expected);
        EXPECT_EQ(box.caption, kTitle);
        EXPECT_EQ(box.flags, lornit::kMbIconError);
    }
    EXPECT_EQ(dir.readIni(), before);

    PressKey(Qt::Key_Tab);
    // Two tabs go from the port list, through the speed list, back to the address edit.
    PressKey(Qt::Key_Tab);
    TypeText("5");
    // Typing in the address is a third refused write, yet the edit keeps the typed 5.
    EXPECT_EQ(boxes.boxes.size(), 3U);
    EXPECT_EQ(form->mxFFE_BusAddr->text(), "5");
    EXPECT_EQ(dir.readIni(), before);
}

#ifndef _WIN32  // a Windows folder's read-only attribute protects nothing
TEST_F(SettingsWrite, ReadOnlyDirectoryRefusesToCreateOrReplaceTheFile) {
    ASSERT_TRUE(QFile::remove(dir.iniPath()));
    // The file is removed and the folder made read-only, so the write must create a new file and
    // cannot.
    ASSERT_TRUE(QFile::setPermissions(dir.dirPath(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    FocusList(2);
    PressKey(Qt::Key_Down);
    EXPECT_EQ(form->mxFCB_Speed->currentText(), "19200");
    ASSERT_EQ(boxes.boxes.size(), 1U);
    EXPECT_TRUE(boxes.boxes[0].text.startsWith("Unable to write to "));
    EXPECT_FALSE(dir.iniExists());
}
#endif

TEST_F(SettingsWrite, AWriteKeepsOtherSectionsKeysAndComments) {
    const std::string original =
        "; settings of the integrator reader\n"
        "\n"
        "[Ports]\n"
        "; the simulator\n"
        "COM1=/tmp/lornit-sim.tty\n"
        "\n"
        "[global]\n"
        "; chosen by the operator\n"
        "comport=1\n"
        "Speed=0\n"
        "Extra=keep me\n"
        "BusAddr=17\n"
        "\n"
        "[Other]\n"
        "a=1\n"
        "a=2\n"
        "; last words\n";
    dir.writeIni(original);
    FocusList(1);
    PressKey(Qt::Key_Down);
    // On the first write a blank line is added before each section header that follows other
    // lines, and between a header and a comment line directly after it. Key case, unknown keys,
    // duplicate keys and trailing comments stay as they were.
    const std::string expected =
        "; settings of the integrator reader\n"
        "\n"
        "\n"
        "[Ports]\n"
        "\n"
        "; the simulator\n"
        "COM1=/tmp/lornit-sim.tty\n"
        "\n"
        "\n"
        "[global]\n"
        "\n"
        "; chosen by the operator\n"
        "comport=2\n"
        "Speed=0\n"
        "Extra=keep me\n"
        "BusAddr=17\n"
        "\n"
        "\n"
        "[Other]\n"
        "a=1\n"
        "a=2\n"
        "; last words\n";
    EXPECT_EQ(dir.readIni(), expected);
    // The layout settles: the next write changes only the value.
    PressKey(Qt::Key_Up);
    // Up then Down returns to COM2, so an unchanged text proves that the added blank lines do not
    // grow with each write.
    PressKey(Qt::Key_Down);
    EXPECT_EQ(dir.readIni(), expected);
    // Replaced by renaming a finished file: nothing else is left behind.
    EXPECT_EQ(QDir(dir.dirPath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{"settings.ini"});
}

// A failed write-back during start-up is shown, and start-up still ends
// with grey lamps and continuous reading off.
TEST(SettingsStart, FailedAddressWriteBackIsShownAndStartUpFinishes) {
    ProgramDir dir;
    dir.writeIni("[Global]\nBusAddr=300\n");
    // A read-only file makes the start-up write-back of the clamped 128 fail.
    ASSERT_TRUE(QFile::setPermissions(dir.iniPath(), QFileDevice::ReadOwner));
    BoxRecorder boxes;
    // Set beforehand, so that the test shows start-up clearing continuous mode.
    ContinuousMode = true;
    auto form = MakeForm(dir);
    ASSERT_EQ(boxes.boxes.size(), 1U);
    EXPECT_EQ(boxes.boxes[0].text, QStringLiteral("Unable to write to %1.")
                                       .arg(QDir::toNativeSeparators(dir.iniPath())));
    EXPECT_EQ(boxes.boxes[0].caption, kTitle);
    EXPECT_EQ(form->mxFFE_BusAddr->text(), "128");
    EXPECT_FALSE(ContinuousMode);
    for (int n = 1; n <= 32; ++n) {
        // Image index 0 is the grey lamp, expected for every channel lamp 1..32.
        EXPECT_EQ(form->LampImageIndex(form->NumberedImage(n)), 0) << n;
    }
    // The refused write-back leaves the original 300 in the file, while the edit shows 128.
    EXPECT_EQ(dir.readIni(), "[Global]\nBusAddr=300\n");
    // Restores the write permission so that the temporary folder can be removed.
    QFile::setPermissions(dir.iniPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

}  // namespace
