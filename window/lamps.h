// The indicator lamps: a picture control that paints with one transparent
// colour, and the image list holding the grey and the red lamp.
#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QWidget>

#include <vector>

// A picture shown at its own size. The colour of the picture's bottom-left
// pixel is transparent, so the parent's face shows around the drawing.
class TImage : public QWidget {
    Q_OBJECT
public:
    explicit TImage(QWidget* parent = nullptr);

    // Replaces the picture; a null image leaves the control blank. Like any
    // widget change, this paints at the next idle paint: call repaint() to
    // have it on screen before going on.
    void SetBitmap(const QImage& bitmap);
    const QImage& Bitmap() const { return bitmap_; }
    bool HasPicture() const { return !bitmap_.isNull(); }

    // Paint events handled so far, for checking that a repaint really ran.
    int PaintCount() const { return paintCount_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage bitmap_;
    QPixmap shown_;
    int paintCount_ = 0;
};

// A list of equally sized images on a background colour.
class TImageList : public QObject {
    Q_OBJECT
public:
    TImageList(int width, int height, QObject* parent = nullptr);

    int Width() const { return width_; }
    int Height() const { return height_; }
    int Count() const { return static_cast<int>(images_.size()); }
    QColor BkColor() const { return bkColor_; }
    void setBkColor(const QColor& color) { bkColor_ = color; }

    void Add(const QImage& image);
    // `bitmap` becomes a Width x Height picture on the background colour
    // with image `index` drawn at its top-left corner (nothing drawn for an
    // index outside the list).
    void GetBitmap(int index, QImage& bitmap) const;
    // The index of the image that GetBitmap would give as `bitmap`, or -1.
    int IndexOfBitmap(const QImage& bitmap) const;

private:
    int width_;
    int height_;
    QColor bkColor_{Qt::white};
    std::vector<QImage> images_;
};

inline constexpr int kLampSize = 17;
inline const QColor kLampOffColor{192, 192, 192};
inline const QColor kLampOnColor{255, 0, 0};

// A 17 x 17 lamp in `color` on white.
QImage MakeLampImage(const QColor& color);
