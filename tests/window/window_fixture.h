// Shared pieces of the window tests: a program directory with its
// settings.ini, recorded message boxes, and a window made active so that
// real key and focus events reach it.
#pragma once

#include "Unit1.h"
#include "app_errors.h"
#include "program_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

namespace lornit::test {

struct ShownBox {
    QString text;
    QString caption;
    unsigned flags;
};

// Records every message box instead of showing it, while alive.
class BoxRecorder {
public:
    BoxRecorder() {
        previous_ = SetMessageBoxHook([this](const QString& text, const QString& caption,
                                             unsigned flags) {
            boxes.push_back({text, caption, flags});
            return kIdOk;
        });
    }
    ~BoxRecorder() { SetMessageBoxHook(previous_); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    std::vector<ShownBox> boxes;

private:
    MessageBoxHook previous_;
};

// Builds the window on `dir` (FormCreate runs inside).
inline std::unique_ptr<TForm1> MakeForm(const ProgramDir& dir) {
    return std::make_unique<TForm1>(dir.exePath());
}

// Shows the window and waits until it is the active one, so that focus
// events are delivered as on a desktop.
inline void ShowActive(TForm1& form) {
    form.show();
    QApplication::setActiveWindow(&form);
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
}

// Lets queued calls (such as a focus taken back) run.
inline void Settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
    }
}

// `text` with '.' as the user's decimal separator and '_' as the group
// separator: the address edit reads numbers in the user's locale.
inline QString LocaleNumber(const char* text) {
    const QLocale locale = QLocale::system();
    QString out = QString::fromLatin1(text);
    out.replace(u'.', locale.decimalPoint());
    out.replace(u'_', locale.groupSeparator());
    return out;
}

// Presses `key` on whatever has the focus, as the keyboard would.
inline void PressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr);
    QTest::keyClick(target, key, modifiers);
    Settle();
}

inline void TypeText(const QString& text) {
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr);
    QTest::keyClicks(target, text);
    Settle();
}

}  // namespace lornit::test
