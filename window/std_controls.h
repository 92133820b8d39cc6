// Stand-ins for the two plain framework components of the window: the
// self-sizing text label and the window timer.
#pragma once

#include <QLabel>
#include <QTimer>

// A text that sizes itself to its caption, keeping its left edge and growing
// to the right, on the window colour. Captions are plain text: device texts
// are shown as they come, never interpreted as markup.
class TLabel : public QLabel {
    Q_OBJECT
public:
    explicit TLabel(QWidget* parent = nullptr);

    QString Caption() const { return text(); }
    // Use this rather than setText(): it also fits the size to the text.
    void setCaption(const QString& caption);
};

// A timer with an Enabled switch and an OnTimer event carrying the sender.
class TTimer : public QTimer {
    Q_OBJECT
public:
    explicit TTimer(QObject* parent = nullptr);

    bool Enabled() const { return isActive(); }
    void setEnabled(bool enabled);

signals:
    void OnTimer(QObject* Sender);
};
