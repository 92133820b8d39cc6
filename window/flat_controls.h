// The flat controls of the window: a drop-down list, a numeric edit, a
// button and a framed panel. Drawn flat with a one-pixel frame; the frame
// never changes with the mouse over the control or with the keyboard focus.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QLineEdit>
#include <QWidget>

// Frame colour of the operator controls.
inline const QColor kFlatBorderColor{128, 128, 128};
// Frame colour of the panels (both edges alike).
inline const QColor kPanelFrameColor{160, 150, 131};

// A drop-down list that only chooses (no typing), with 13-pixel items.
// OnChange fires when the operator picks an entry, never when the program
// sets ItemIndex.
class TmxFlatComboBox : public QComboBox {
    Q_OBJECT
public:
    static constexpr int kItemHeight = 13;

    explicit TmxFlatComboBox(QWidget* parent = nullptr);

    // -1 while no entry is selected.
    int ItemIndex() const { return currentIndex(); }
    // An index outside the entries leaves no entry selected.
    void setItemIndex(int index);

signals:
    void OnChange(QObject* Sender);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The numeric edit. Typing accepts digits and a single exponent letter;
// Enter does nothing and Escape restores the value the edit had when it got
// the focus. Leaving it for another control of the window applies the range
// test: a value outside [MinValue, MaxValue] or no number at all is replaced
// by the remembered value and the edit keeps the focus.
class TmxFlatFloatEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TmxFlatFloatEdit(QWidget* parent = nullptr);

    int Decimals() const { return decimals_; }
    void setDecimals(int decimals) { decimals_ = decimals; }
    double MinValue() const { return minValue_; }
    void setMinValue(double v) { minValue_ = v; }
    double MaxValue() const { return maxValue_; }
    void setMaxValue(double v) { maxValue_ = v; }

    // The text read as a number in the user's locale, not limited to the
    // range; MinValue when the text is no number (empty included).
    double Value() const;
    // Limits to the range and shows the number with Decimals decimals.
    void setValue(double value);

    // Whether `text` reads as a finite number in the user's locale.
    static bool ParseNumber(const QString& text, double& value);

signals:
    // Every change of the text, typed or set.
    void OnChange(QObject* Sender);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool Accepts(QChar c) const;
    QString Format(double value) const;
    void ReclaimFocus();

    int decimals_ = 0;
    double minValue_ = 0;
    double maxValue_ = 0;
    double enterValue_ = 0;
    // True from entering the edit until the focus goes to another control
    // of the window; a return from a popup, a message box or another
    // application is no new entry.
    bool entered_ = false;
};

// A flat button that never takes the keyboard focus: clicking it leaves the
// focus where it was.
class TmxFlatSpeedButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit TmxFlatSpeedButton(QWidget* parent = nullptr);

    QString Caption() const { return text(); }
    void setCaption(const QString& caption) { setText(caption); }

    QSize sizeHint() const override;

signals:
    void OnClick(QObject* Sender);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A panel in the window colour with a one-pixel frame; takes no focus.
class TFlatPanel : public QWidget {
    Q_OBJECT
public:
    explicit TFlatPanel(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
