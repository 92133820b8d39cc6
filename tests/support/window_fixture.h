// Shared pieces of the window tests: a program directory with its
// settings.ini, recorded message boxes, and a window made active so that
// real key and focus events reach it.
#pragma once

#include "tests/support/program_dir.h"
#include "window/Unit1.h"
#include "window/app_errors.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace lornit::test {

// What the window shows.
struct View {
    QString id, version;
    std::vector<QString> counts;  // Label19..Label34
    std::vector<int> lamps;       // Image1..Image36: 0 grey, 1 red, -1 none

    bool operator==(const View&) const = default;
};

inline View Snapshot(const TForm1& form) {
    View d;
    d.id = form.m_dev_ID->Caption();
    d.version = form.m_PO_ver->Caption();
    for (int n = 19; n <= 34; ++n) {
        d.counts.push_back(form.NumberedLabel(n)->Caption());
    }
    for (int n = 1; n <= 36; ++n) {
        d.lamps.push_back(form.LampImageIndex(form.NumberedImage(n)));
    }
    return d;
}

inline void PrintTo(const View& d, std::ostream* os) {
    *os << "id \"" << d.id.toStdString() << "\" version \"" << d.version.toStdString()
        << "\" counts";
    for (const QString& c : d.counts) *os << ' ' << c.toStdString();
    *os << " lamps ";
    for (int l : d.lamps) *os << (l < 0 ? '-' : static_cast<char>('0' + l));
}

// A box, as the hook saw it: what it said and, when the recorder watches a
// window, what the window and the port looked like while it was open.
struct ShownBox {
    QString text;
    QString caption;
    unsigned flags;
    View display;
    bool portOpen;
    int depth;  // boxes open at once, this one included
};

// Records every message box instead of showing it, while alive. `whileOpen`
// (if set) runs while the box is "open", e.g. a nested event loop.
class BoxRecorder {
public:
    explicit BoxRecorder(const TForm1* form = nullptr) : form_(form) {
        previous_ = SetMessageBoxHook([this](const QString& text, const QString& caption,
                                             unsigned flags) {
            ++depth_;
            boxes.push_back({text, caption, flags, form_ != nullptr ? Snapshot(*form_) : View{},
                             Mod07 != nullptr && Mod07->PortOpen != 0, depth_});
            if (whileOpen) {
                whileOpen(boxes.size());
            }
            --depth_;
            return kIdOk;
        });
    }
    ~BoxRecorder() { SetMessageBoxHook(previous_); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    std::vector<ShownBox> boxes;
    // Called with the number of boxes shown so far, this one included.
    std::function<void(std::size_t)> whileOpen;

    int maxDepth() const {
        int m = 0;
        for (const ShownBox& b : boxes) m = std::max(m, b.depth);
        return m;
    }

private:
    const TForm1* form_;
    MessageBoxHook previous_;
    int depth_ = 0;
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
