/*
 * Qt controls: a plain-text label that refits its size on each caption change, and a timer that
 * re-emits timeout as OnTimer carrying itself.
 */
#include "window/std_controls.h"

TLabel::TLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setAutoFillBackground(true);
    setWordWrap(false);
    setMargin(0);
    resize(sizeHint());
}

void TLabel::setCaption(const QString& caption) {
    setText(caption);
    resize(sizeHint());
}

TTimer::TTimer(QObject* parent) : QTimer(parent) {
    connect(this, &QTimer::timeout, this, [this] { emit OnTimer(this); });
}

void TTimer::setEnabled(bool enabled) {
    // Without this, enabling a running timer would restart it and delay its next tick.
    if (enabled == isActive()) {
        return;
    }
    if (enabled) {
        start();
    } else {
        stop();
    }
}
