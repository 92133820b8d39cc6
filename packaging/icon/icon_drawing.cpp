#include "packaging/icon/icon_drawing.h"

#include <QColor>
#include <QPainter>

QImage DrawLornitIcon() {
    // Drawn pixel-exact, without smoothing, from the standard 16-colour set.
    const QColor black(0, 0, 0);
    const QColor grey(128, 128, 128);
    const QColor silver(192, 192, 192);
    const QColor white(255, 255, 255);
    const QColor green(0, 128, 0);
    const QColor lime(0, 255, 0);
    const QColor red(255, 0, 0);
    const QColor navy(0, 0, 128);

    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);

    // Device body with a light top-left and a dark bottom-right edge.
    p.fillRect(2, 3, 28, 26, silver);
    p.setPen(white);
    p.drawLine(2, 3, 29, 3);
    p.drawLine(2, 3, 2, 28);
    p.setPen(black);
    p.drawLine(2, 28, 29, 28);
    p.drawLine(29, 3, 29, 28);
    p.setPen(grey);
    p.drawLine(3, 27, 28, 27);
    p.drawLine(28, 4, 28, 27);

    // Count display: dark window with three lit bars of digits.
    p.fillRect(5, 6, 22, 10, navy);
    p.fillRect(6, 7, 20, 8, black);
    for (int i = 0; i < 4; ++i) {
        const int x = 8 + i * 4;
        p.fillRect(x, 9, 2, 4, i == 3 ? lime : green);
    }

    // Two lamps: off and on.
    for (int i = 0; i < 2; ++i) {
        const int cx = 10 + i * 12;
        const QColor lamp = i == 0 ? grey : red;
        p.setPen(black);
        p.setBrush(lamp);
        p.drawEllipse(cx - 4, 18, 8, 7);
    }
    p.end();
    return image;
}
