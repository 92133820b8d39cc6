// The application's general error handling and its modal message box.
//
// Every event handler of the window runs its body through GuardHandler: an
// error raised inside (a settings write that fails, an address that cannot be
// converted) is shown in a message box captioned with the application title,
// with the error icon and OK, and the program goes on. No C++ exception ever
// unwinds into Qt's event loop.
//
// All message boxes go through AppMessageBox, whose implementation can be
// replaced (tests record the boxes instead of blocking on them).
#pragma once

#include <QString>

#include <functional>
#include <stdexcept>
#include <utility>

namespace lornit {

// Message box flags and result, valued as in the Windows MessageBox API
// (0x10 is the error icon with a single OK button).
inline constexpr unsigned kMbOk = 0x00;
inline constexpr unsigned kMbIconError = 0x10;
inline constexpr unsigned kMbIconWarning = 0x30;
inline constexpr unsigned kMbIconInformation = 0x40;
inline constexpr int kIdOk = 1;

// Shows a modal box and returns the button pressed (kIdOk). The default runs
// a QMessageBox with exec(), i.e. a nested event loop: timers keep ticking.
using MessageBoxHook =
    std::function<int(const QString& text, const QString& caption, unsigned flags)>;

// Installs `hook`; an empty hook restores the default box. Returns the
// previous hook (empty when the default was active).
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);
int AppMessageBox(const QString& text, const QString& caption, unsigned flags);

// The application title: the text of the task bar entry and the caption of
// the general error boxes. Kept here rather than in
// QGuiApplication::applicationDisplayName, which Qt would append to the
// caption of every other window ("Ошибка — ...").
void SetApplicationTitle(const QString& title);
QString ApplicationTitle();

// The platform's floating-point conversion error.
class EInvalidOp : public std::runtime_error {
public:
    EInvalidOp() : std::runtime_error("Invalid floating point operation") {}
};

// Shows `message` as the general error handling does. Never throws.
void ShowApplicationError(const QString& message) noexcept;

// Runs one handler body; whatever it throws is shown and swallowed.
template <class Body>
void GuardHandler(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& e) {
        ShowApplicationError(QString::fromUtf8(e.what()));
    } catch (...) {
        ShowApplicationError(QStringLiteral("Unknown error"));
    }
}

}  // namespace lornit
