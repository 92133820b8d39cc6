#include "window/flat_controls.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QListView>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kArrowWidth = 15;

class FixedHeightItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(TmxFlatComboBox::kItemHeight);
        return size;
    }
};

// Swallows the mouse press that is moving the focus to `target`: the click
// that takes the focus away from an edit that takes it back must not go on
// to open a drop-down or start a drag. Removes itself after the first press
// or when the event loop next runs, whichever comes first.
class FocusClickSwallower : public QObject {
public:
    explicit FocusClickSwallower(QWidget* target) : target_(target) {
        qApp->installEventFilter(this);
        QTimer::singleShot(0, this, &QObject::deleteLater);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick) {
            return false;
        }
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr || target_.isNull() ||
            (widget != target_ && !target_->isAncestorOf(widget))) {
            return false;
        }
        qApp->removeEventFilter(this);
        deleteLater();
        return true;
    }

private:
    QPointer<QWidget> target_;
};

void drawFrame(QPainter& painter, const QRect& rect, const QColor& color) {
    painter.setPen(color);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect.adjusted(0, 0, -1, -1));
}

}  // namespace

// ---------------------------------------------------------------------------
// TmxFlatComboBox

TmxFlatComboBox::TmxFlatComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(false);
    setAttribute(Qt::WA_Hover, false);
    auto* list = new QListView(this);
    list->setUniformItemSizes(true);
    setView(list);
    setItemDelegate(new FixedHeightItemDelegate(this));
    connect(this, &QComboBox::activated, this, [this] { emit OnChange(this); });
}

void TmxFlatComboBox::setItemIndex(int index) {
    if (index < 0 || index >= count()) {
        index = -1;
    }
    if (index != currentIndex()) {
        setCurrentIndex(index);
    }
}

void TmxFlatComboBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect all = rect();
    const QPalette& pal = palette();
    painter.fillRect(all, pal.color(isEnabled() ? QPalette::Base : QPalette::Window));

    // Drop-down arrow on a button-face strip at the right.
    const QRect arrow(all.right() - kArrowWidth + 1, all.top() + 1, kArrowWidth - 1,
                      all.height() - 2);
    painter.fillRect(arrow, pal.color(QPalette::Button));
    painter.setPen(kFlatBorderColor);
    painter.drawLine(arrow.left() - 1, all.top(), arrow.left() - 1, all.bottom());
    const int cx = arrow.center().x();
    const int cy = arrow.center().y() - 1;
    painter.setPen(pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                             QPalette::ButtonText));
    for (int row = 0; row < 3; ++row) {
        painter.drawLine(cx - 2 + row, cy + row, cx + 2 - row, cy + row);
    }

    // As in a standard drop-down list, the focused list shows its text
    // highlighted; the frame stays the same.
    const QRect textRect = all.adjusted(2, 2, -kArrowWidth - 2, -2);
    const QString text = currentText();
    if (hasFocus()) {
        painter.fillRect(textRect, pal.color(QPalette::Active, QPalette::Highlight));
        painter.setPen(pal.color(QPalette::Active, QPalette::HighlightedText));
    } else {
        painter.setPen(pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                 QPalette::Text));
    }
    painter.drawText(textRect.adjusted(1, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text);

    drawFrame(painter, all, kFlatBorderColor);
}

// ---------------------------------------------------------------------------
// TmxFlatFloatEdit

TmxFlatFloatEdit::TmxFlatFloatEdit(QWidget* parent) : QLineEdit(parent) {
    setFrame(false);
    setTextMargins(2, 0, 2, 0);
    setAttribute(Qt::WA_Hover, false);
    // Composed input would bypass the character rules.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    connect(this, &QLineEdit::textChanged, this, [this] { emit OnChange(this); });
}

bool TmxFlatFloatEdit::ParseNumber(const QString& text, double& value) {
    QLocale locale = QLocale::system();
    locale.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double v = locale.toDouble(text, &ok);
    if (!ok || !std::isfinite(v)) {
        return false;
    }
    value = v;
    return true;
}

double TmxFlatFloatEdit::Value() const {
    double v = 0;
    return ParseNumber(text(), v) ? v : minValue_;
}

QString TmxFlatFloatEdit::Format(double value) const {
    // + 0.0 turns a negative zero into 0, which prints without a sign.
    return QString::number(value + 0.0, 'f', decimals_);
}

void TmxFlatFloatEdit::setValue(double value) {
    if (std::isnan(value)) {
        value = minValue_;
    }
    value = std::clamp(value, minValue_, maxValue_);
    setText(Format(value));
}

bool TmxFlatFloatEdit::Accepts(QChar c) const {
    if (c >= u'0' && c <= u'9') {
        return true;
    }
    if (c == u'e' || c == u'E') {
        // One exponent letter at most, in the text as it stands once the
        // selection (which the key replaces) is gone.
        QString rest = text();
        if (hasSelectedText()) {
            rest.remove(selectionStart(), selectedText().size());
        }
        return !rest.contains(u'e', Qt::CaseInsensitive);
    }
    return false;
}

void TmxFlatFloatEdit::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            event->accept();
            return;
        case Qt::Key_Escape:
            setValue(enterValue_);
            selectAll();
            event->accept();
            return;
        default:
            break;
    }
    const QString typed = event->text();
    const bool command = (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) != 0;
    const bool printable =
        !typed.isEmpty() && std::all_of(typed.begin(), typed.end(), [](QChar c) { return c.isPrint(); });
    if (command || !printable) {
        // Backspace, Delete, cursor keys, clipboard and undo shortcuts.
        QLineEdit::keyPressEvent(event);
        return;
    }
    if (typed.size() == 1) {
        if (Accepts(typed.front())) {
            QLineEdit::keyPressEvent(event);
        } else {
            event->accept();
        }
        return;
    }
    for (const QChar c : typed) {
        if (Accepts(c)) {
            insert(QString(c));
        }
    }
    event->accept();
}

void TmxFlatFloatEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    if (event->reason() == Qt::PopupFocusReason || entered_) {
        return;
    }
    entered_ = true;
    enterValue_ = Value();
    if (event->reason() != Qt::MouseFocusReason) {
        selectAll();
    }
}

void TmxFlatFloatEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    if (event->reason() == Qt::PopupFocusReason) {
        return;
    }
    // Only a move to another control of this window is a real exit; the
    // focus going to a message box or another application is not.
    QWidget* next = QApplication::focusWidget();
    if (next == nullptr || next == this || next->window() != window()) {
        return;
    }
    entered_ = false;
    double v = 0;
    const QString current = text();
    if (ParseNumber(current.isEmpty() ? QStringLiteral("0") : current, v) && v >= minValue_ &&
        v <= maxValue_) {
        setText(Format(v));
        return;
    }
    if (event->reason() == Qt::MouseFocusReason) {
        new FocusClickSwallower(next);
    }
    setValue(enterValue_);
    selectAll();
    ReclaimFocus();
}

void TmxFlatFloatEdit::ReclaimFocus() {
    // Queued: taking the focus back from inside the focus change that is
    // taking it away would fight that change.
    QTimer::singleShot(0, this, [this] {
        if (!isVisible() || !isEnabled()) {
            return;
        }
        // A drop-down opened by the click that took the focus closes again:
        // the focus stays here.
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
        }
        // Some platforms leave the closed drop-down as the active window.
        if (!window()->isActiveWindow()) {
            window()->activateWindow();
        }
        setFocus(Qt::OtherFocusReason);
    });
}

void TmxFlatFloatEdit::paintEvent(QPaintEvent* event) {
    QLineEdit::paintEvent(event);
    QPainter painter(this);
    drawFrame(painter, rect(), kFlatBorderColor);
}

// ---------------------------------------------------------------------------
// TmxFlatSpeedButton

TmxFlatSpeedButton::TmxFlatSpeedButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover, false);
    connect(this, &QAbstractButton::clicked, this, [this] { emit OnClick(this); });
}

QSize TmxFlatSpeedButton::sizeHint() const { return {74, 21}; }

void TmxFlatSpeedButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPalette& pal = palette();
    const QRect all = rect();
    const bool down = isDown();
    QColor face = pal.color(QPalette::Button);
    if (down) {
        face = face.darker(112);
    }
    painter.fillRect(all, face);
    painter.setPen(pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                             QPalette::ButtonText));
    const QRect textRect = down ? all.translated(1, 1) : all;
    painter.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, text());
    drawFrame(painter, all, kFlatBorderColor);
}

// ---------------------------------------------------------------------------
// TFlatPanel

TFlatPanel::TFlatPanel(QWidget* parent) : QWidget(parent) { setFocusPolicy(Qt::NoFocus); }

void TFlatPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    drawFrame(painter, rect(), kPanelFrameColor);
}
