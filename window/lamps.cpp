/*
 * Builds the lamp pictures and the controls that show and hold them. MakeLampImage paints the X
 * cells of a 17 x 17 character mask in the given colour over white. TImage keeps its picture as
 * RGB32, and as a pixmap in which every pixel matching the bottom-left one is cleared to
 * transparent; paintEvent draws that pixmap. TImageList keeps its images as RGB32 and composes
 * them onto its background colour. IndexOfBitmap finds an image by comparing these composed
 * pictures with the normalised probe.
 */
#include "window/lamps.h"

#include <QPainter>

#include <array>

namespace {

// A filled disc with eight short rays; X is a lamp pixel.
constexpr std::array<const char*, kLampSize> kLampShape = {
    "........X........",
    ".X......X......X.",
    "..X...........X..",
    "...X...XXX.......",
    ".....XXXXXXX.....",
    "....XXXXXXXXX....",
    "....XXXXXXXXX....",
    "...XXXXXXXXXXX...",
    "XX.XXXXXXXXXXX.XX",
    "...XXXXXXXXXXX...",
    "....XXXXXXXXX....",
    "....XXXXXXXXX....",
    ".....XXXXXXX.....",
    "...X...XXX...X...",
    "..X...........X..",
    ".X......X......X.",
    "........X........",
};

// One pixel format for stored, probed and composed images, so that pixel reads and image equality
// compare like with like.
QImage normalised(const QImage& image) { return image.convertToFormat(QImage::Format_RGB32); }

}  // namespace

QImage MakeLampImage(const QColor& color) {
    QImage image(kLampSize, kLampSize, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < kLampSize; ++y) {
        for (int x = 0; x < kLampSize; ++x) {
            if (kLampShape[static_cast<std::size_t>(y)][x] == 'X') {
                image.setPixelColor(x, y, color);
            }
        }
    }
    return image;
}

// ---------------------------------------------------------------------------
// TImage

TImage::TImage(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
}

void TImage::SetBitmap(const QImage& bitmap) {
    bitmap_ = bitmap.isNull() ? QImage() : normalised(bitmap);
    if (bitmap_.isNull()) {
        shown_ = QPixmap();
    } else {
        // A lamp from MakeLampImage has '.' at row 16, column 0, so its bottom-left pixel is
        // white; every white pixel becomes transparent and the parent shows around the disc and
        // rays.
        QImage masked = bitmap_.convertToFormat(QImage::Format_ARGB32);
        const QRgb transparent = bitmap_.pixel(0, bitmap_.height() - 1);
        for (int y = 0; y < masked.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(masked.scanLine(y));
            for (int x = 0; x < masked.width(); ++x) {
                if (line[x] == transparent) {
                    line[x] = qRgba(0, 0, 0, 0);
                }
            }
        }
        shown_ = QPixmap::fromImage(masked);
    }
    // Only schedules the paint.
    update();
}

void TImage::paintEvent(QPaintEvent*) {
    ++paintCount_;
    if (shown_.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, shown_);
}

// ---------------------------------------------------------------------------
// TImageList

TImageList::TImageList(int width, int height, QObject* parent)
    : QObject(parent), width_(width), height_(height) {}

void TImageList::Add(const QImage& image) { images_.push_back(normalised(image)); }

void TImageList::GetBitmap(int index, QImage& bitmap) const {
    bitmap = QImage(width_, height_, QImage::Format_RGB32);
    bitmap.fill(bkColor_);
    if (index < 0 || index >= Count()) {
        return;
    }
    QPainter painter(&bitmap);
    // An image larger than Width x Height is clipped; a smaller one leaves the background around
    // it.
    painter.drawImage(0, 0, images_[static_cast<std::size_t>(index)]);
}

int TImageList::IndexOfBitmap(const QImage& bitmap) const {
    if (bitmap.isNull()) {
        return -1;
    }
    const QImage probe = normalised(bitmap);
    for (int i = 0; i < Count(); ++i) {
        QImage candidate;
        GetBitmap(i, candidate);
        // QImage equality compares size, format and pixels; the probe was normalised so the format
        // matches.
        if (candidate == probe) {
            return i;
        }
    }
    return -1;
}
