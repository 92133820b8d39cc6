// The address edit: which characters it takes, Enter and Escape, what
// entering and leaving it do, and how Value reads and sets. Driven with
// real key, mouse and focus events on a shown window.
#include "tests/support/window_fixture.h"

#include <QKeyEvent>

#include <cmath>
#include <limits>

namespace {

using lornit::test::BoxRecorder;
using lornit::test::LocaleNumber;
using lornit::test::MakeForm;
using lornit::test::PressKey;
using lornit::test::ProgramDir;
using lornit::test::Settle;
using lornit::test::ShowActive;
using lornit::test::TypeText;

// Each test starts with the edit showing 17 from the settings file and holding the focus, because
// ShowActive leaves the focus on the first control in the tab order. From then on, texts collects
// the edit's text at each OnChange.
class AddressEdit : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.writeIni("[Global]\nBusAddr=17\n");
        form = MakeForm(dir_);
        edit = form->mxFFE_BusAddr;
        ShowActive(*form);
        ASSERT_EQ(QApplication::focusWidget(), edit);
        QObject::connect(edit, &TmxFlatFloatEdit::OnChange, [this] { texts.push_back(edit->text()); });
    }

    // Tabs round the window back into the edit, entering it by keyboard.
    void EnterByTab() {
        // Setting the focus with OtherFocusReason first, then pressing Tab three times round
        // address, port and speed, enters the edit anew for a keyboard reason. That entry selects
        // all and remembers the text for Escape.
        edit->setFocus(Qt::OtherFocusReason);
        PressKey(Qt::Key_Tab);
        PressKey(Qt::Key_Tab);
        PressKey(Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), edit);
    }

    ProgramDir dir_;
    BoxRecorder boxes_;
    std::unique_ptr<TForm1> form;
    TmxFlatFloatEdit* edit = nullptr;
    std::vector<QString> texts;  // the text at every OnChange
};

struct TypingCase {
    const char* start;
    int selectFrom;  // -1: no selection, cursor at the end
    int selectLength;
    QString typed;
    const char* expected;
};

TEST_F(AddressEdit, TypingAcceptsDigitsAndOneExponentLetterOnly) {
    // Only digits and a single e or E are kept. A second exponent letter is refused unless it
    // replaces the selection that held the first, so 1e2 with its e selected becomes 1E2, and 1e2
    // wholly selected becomes just e.
    const TypingCase cases[] = {
        {"", -1, 0, "0123456789", "0123456789"},
        {"12", -1, 0, "-", "12"},
        {"12", -1, 0, ".", "12"},
        {"12", -1, 0, ",", "12"},
        {"12", -1, 0, "+", "12"},
        {"12", -1, 0, " ", "12"},
        {"12", -1, 0, "a", "12"},
        {"12", -1, 0, "x", "12"},
        {"12", -1, 0, "Ж", "12"},
        {"12", -1, 0, "е", "12"},  // Cyrillic е, not the exponent letter
        {"1", -1, 0, "e2", "1e2"},
        {"1", -1, 0, "E2", "1E2"},
        {"1e", -1, 0, "E", "1e"},
        {"1E", -1, 0, "e", "1E"},
        {"1e2", -1, 0, "e", "1e2"},
        // The letter replaces a selection holding the only E: accepted.
        {"1e2", 1, 1, "E", "1E2"},
        {"1e2", 0, 3, "e", "e"},
    };
    for (const TypingCase& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " + " + c.typed.toStdString());
        edit->setText(QString::fromUtf8(c.start));
        if (c.selectFrom >= 0) {
            edit->setSelection(c.selectFrom, c.selectLength);
        } else {
            // end(false) moves the cursor to the end without selecting anything, so what is typed
            // is appended.
            edit->end(false);
        }
        for (const QChar ch : c.typed) {
            // Sending Key_unknown with the character as text makes the edit judge by the text
            // alone, the way a letter such as Ж arrives.
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(ch), Qt::NoModifier);
        }
        EXPECT_EQ(edit->text(), QString::fromUtf8(c.expected));
    }
    // No refused character moved the focus away from the edit.
    EXPECT_EQ(QApplication::focusWidget(), edit);
}

TEST_F(AddressEdit, EditingKeysWorkAsInAPlainEdit) {
    edit->setText("125");
    edit->end(false);
    PressKey(Qt::Key_Backspace);
    EXPECT_EQ(edit->text(), "12");
    PressKey(Qt::Key_Home);
    PressKey(Qt::Key_Delete);
    EXPECT_EQ(edit->text(), "2");
    PressKey(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(edit->selectedText(), "2");
}

TEST_F(AddressEdit, EnterIsSwallowedAndChangesNothing) {
    edit->setText("12");
    texts.clear();
    // The event is built by hand so that its accepted flag can be read after dispatch. The
    // keypad's Key_Enter is then pressed as well.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
    QApplication::sendEvent(edit, &enter);
    EXPECT_TRUE(enter.isAccepted());
    PressKey(Qt::Key_Enter);
    EXPECT_EQ(edit->text(), "12");
    // Neither key changed the text, so OnChange never fired.
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(QApplication::focusWidget(), edit);
}

TEST_F(AddressEdit, EscapeRestoresTheValueFromEnteringAndSelectsIt) {
    EnterByTab();
    TypeText("50");
    EXPECT_EQ(edit->text(), "50");
    PressKey(Qt::Key_Escape);
    // 17 is the text remembered when EnterByTab entered the edit, not the 50 typed since.
    EXPECT_EQ(edit->text(), "17");
    EXPECT_EQ(edit->selectedText(), "17");
    EXPECT_EQ(QApplication::focusWidget(), edit);
}

TEST_F(AddressEdit, EnteringByKeyboardSelectsAllByMouseDoesNot) {
    EnterByTab();
    EXPECT_EQ(edit->selectedText(), "17");

    PressKey(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), form->mxFCB_ComPort);
    // A click at (5, 10) inside the edit enters it for a mouse reason, which leaves the selection
    // empty.
    QTest::mouseClick(edit, Qt::LeftButton, Qt::NoModifier, QPoint(5, 10));
    Settle();
    ASSERT_EQ(QApplication::focusWidget(), edit);
    EXPECT_FALSE(edit->hasSelectedText());
    // The value was remembered all the same.
    edit->selectAll();
    TypeText("99");
    PressKey(Qt::Key_Escape);
    EXPECT_EQ(edit->text(), "17");
}

struct LeaveCase {
    QString typed;       // replaces the whole text; "" empties it
    const char* shown;   // text after Tab
    bool keepsFocus;
};

TEST_F(AddressEdit, LeavingRewritesANumberInRangeOrRestoresAndKeepsTheFocus) {
    // The range is 0 to 128. Text that reads as a number in range is rewritten without its
    // exponent or leading zeros (1e2 shows 100, 007 shows 7), and empty text becomes 0. Anything
    // else, such as 200, a bare e, or 1e3 = 1000, brings back 17 and keeps the focus with all text
    // selected.
    const LeaveCase cases[] = {
        {"1e2", "100", false},
        {"", "0", false},
        {"128", "128", false},
        {"007", "7", false},
        {"0", "0", false},
        {"200", "17", true},
        {"129", "17", true},
        {"e", "17", true},
        {"1e", "17", true},
        {"1e3", "17", true},
    };
    for (const LeaveCase& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        // Resetting the text to 17 before each entry makes every case remember 17, whatever the
        // previous case left in the edit.
        edit->setText("17");
        EnterByTab();  // remembers 17
        edit->selectAll();
        PressKey(Qt::Key_Delete);
        TypeText(c.typed);
        PressKey(Qt::Key_Tab);
        EXPECT_EQ(edit->text(), QString::fromLatin1(c.shown));
        if (c.keepsFocus) {
            EXPECT_EQ(QApplication::focusWidget(), edit);
            EXPECT_EQ(edit->selectedText(), edit->text());
        } else {
            EXPECT_EQ(QApplication::focusWidget(), form->mxFCB_ComPort);
        }
    }
    // A bad value on leaving is restored silently: no case shows a message box.
    EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_F(AddressEdit, ClickingAListWithAnOutOfRangeValueTakesTheFocusBack) {
    edit->selectAll();
    TypeText("300");
    // The click would open the list's popup. Instead, the out-of-range 300 pulls the focus back to
    // the edit, leaves no popup open and restores 17.
    QTest::mouseClick(form->mxFCB_Speed, Qt::LeftButton);
    Settle();
    EXPECT_EQ(QApplication::focusWidget(), edit);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_EQ(edit->text(), "17");
}

// The buttons take no focus, so no range test runs: the read uses 200.
TEST_F(AddressEdit, ClickingReadLeavesFocusAndTypedValueAlone) {
    edit->selectAll();
    TypeText("200");
    QTest::mouseClick(form->mxFSB_Read, Qt::LeftButton);
    Settle();
    EXPECT_EQ(QApplication::focusWidget(), edit);
    EXPECT_EQ(edit->text(), "200");
    // Value returns 200 as typed, above MaxValue, because reading does not clamp.
    EXPECT_EQ(edit->Value(), 200.0);
}

// A message box or another application taking the focus is no exit.
TEST_F(AddressEdit, FocusGoingToAnotherWindowRunsNoRangeTest) {
    edit->selectAll();
    TypeText("300");
    QWidget other;
    other.show();
    QApplication::setActiveWindow(&other);
    Settle();
    // The out-of-range 300 stays untouched while another window is active.
    EXPECT_EQ(edit->text(), "300");
    QApplication::setActiveWindow(form.get());
    Settle();
    EXPECT_EQ(QApplication::focusWidget(), edit);
    EXPECT_EQ(edit->text(), "300");
    PressKey(Qt::Key_Escape);
    EXPECT_EQ(edit->text(), "17");  // still the value from the real entry
}

TEST_F(AddressEdit, ValueReadsTheTextUnclampedAndZeroWhenNoNumber) {
    // Text holding no finite number reads as 0: inf, nan, 1e400 (which overflows a double) and
    // 1_000. -5 is read below the minimum, and the spaces round 42 are ignored.
    const std::pair<const char*, double> cases[] = {
        {"", 0.0},      {"abc", 0.0},   {"300", 300.0}, {"1e2", 100.0}, {"1E1", 10.0},
        {"12.5", 12.5}, {"inf", 0.0},   {"nan", 0.0},   {"1e400", 0.0}, {"1_000", 0.0},
        {"-5", -5.0},   {" 42 ", 42.0},
    };
    for (const auto& [text, value] : cases) {
        edit->setText(LocaleNumber(text));
        EXPECT_EQ(edit->Value(), value) << text;
    }
}

TEST_F(AddressEdit, SettingValueClampsAndShowsNoDecimals) {
    // setValue clamps into 0..128 and drops the fraction. So 17.4 shows 17, -0.0 shows 0 rather
    // than -0, 1e300 shows 128 and NaN shows 0.
    const std::pair<double, const char*> cases[] = {
        {5, "5"},       {-5, "0"},    {300, "128"}, {128, "128"}, {17.4, "17"},
        {-0.0, "0"},    {1e300, "128"},
        {std::numeric_limits<double>::quiet_NaN(), "0"},
    };
    for (const auto& [value, text] : cases) {
        edit->setValue(value);
        EXPECT_EQ(edit->text(), QString::fromLatin1(text)) << value;
    }
}

TEST_F(AddressEdit, OnChangeFollowsEveryChangeOfTheTextAndNoOther) {
    // Trace: the first setValue(5) gives 5 and the second changes nothing. Typing 1 over the
    // selection gives 1, then 12, and x is refused. Backspace gives 1, and setValue(1) finds 1
    // already shown, so it fires nothing.
    edit->setValue(5);
    edit->setValue(5);
    edit->selectAll();
    TypeText("12");
    TypeText("x");
    PressKey(Qt::Key_Backspace);
    edit->setValue(1);
    EXPECT_EQ(texts, (std::vector<QString>{"5", "1", "12", "1"}));
}

}  // namespace
