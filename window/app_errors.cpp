/*
 * Keeps the message box hook and the application title in function-local statics and sends every
 * box through AppMessageBox, which calls the installed hook or else a QMessageBox.
 * ShowApplicationError captions its error box with ApplicationTitle.
 */
#include "window/app_errors.h"

#include <QApplication>
#include <QMessageBox>

namespace lornit {

namespace {

MessageBoxHook& hookSlot() {
    static MessageBoxHook hook;
    return hook;
}

QString& titleSlot() {
    static QString title;
    return title;
}

int defaultMessageBox(const QString& text, const QString& caption, unsigned flags) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Only the icon bits pick the icon, e.g. 0x10 gives Critical and an unlisted value none; the
    // box always has just OK and returns kIdOk.
    switch (flags & 0xF0U) {
        case kMbIconError: icon = QMessageBox::Critical; break;
        case kMbIconWarning: icon = QMessageBox::Warning; break;
        case kMbIconInformation: icon = QMessageBox::Information; break;
        default: break;
    }
    QMessageBox box(icon, caption, text, QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
    return kIdOk;
}

}  // namespace

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
    // An empty hook makes AppMessageBox fall back to the default box.
    return std::exchange(hookSlot(), std::move(hook));
}

int AppMessageBox(const QString& text, const QString& caption, unsigned flags) {
    // Copied: the hook may replace itself while its box is open.
    const MessageBoxHook hook = hookSlot();
    return hook ? hook(text, caption, flags) : defaultMessageBox(text, caption, flags);
}

void SetApplicationTitle(const QString& title) { titleSlot() = title; }

QString ApplicationTitle() {
    const QString& title = titleSlot();
    // An empty title falls back to Qt's application name.
    return title.isEmpty() ? QCoreApplication::applicationName() : title;
}

void ShowApplicationError(const QString& message) noexcept {
    try {
        AppMessageBox(message, ApplicationTitle(), kMbOk | kMbIconError);
    } catch (...) {
        // Nothing is left to report with; the program goes on regardless.
    }
}

}  // namespace lornit
