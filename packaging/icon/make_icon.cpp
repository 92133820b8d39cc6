// Writes the icon files of the application from its drawing:
//   make_icon DIR  ->  DIR/app_icon.png (32 x 32), DIR/app_icon.svg (the same
//   pixels as squares, for any size), DIR/app_icon.ico (for Windows).
// Run by hand when the drawing changes; the files are kept in the tree.
#include "packaging/icon/icon_drawing.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QTextStream>

#include <cstdio>

namespace {

// One rectangle per run of equal pixels in a row, so the picture stays
// pixel-exact at every scale.
QByteArray toSvg(const QImage& image) {
    QByteArray out;
    QTextStream s(&out);
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << image.width() << "\" height=\""
      << image.height() << "\" viewBox=\"0 0 " << image.width() << ' ' << image.height()
      << "\" shape-rendering=\"crispEdges\">\n";
    for (int y = 0; y < image.height(); ++y) {
        int x = 0;
        while (x < image.width()) {
            const QRgb c = image.pixel(x, y);
            int end = x + 1;
            while (end < image.width() && image.pixel(end, y) == c) ++end;
            if (qAlpha(c) != 0) {
                s << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << (end - x)
                  << "\" height=\"1\" fill=\""
                  << QColor(c).name(QColor::HexRgb) << '"';
                if (qAlpha(c) != 255) s << " fill-opacity=\"" << qAlpha(c) / 255.0 << '"';
                s << "/>\n";
            }
            x = end;
        }
    }
    s << "</svg>\n";
    s.flush();
    return out;
}

bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: make_icon DIR\n", stderr);
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    const QImage image = DrawLornitIcon();

    bool ok = image.save(dir.filePath(QStringLiteral("app_icon.png")), "PNG");
    ok = writeFile(dir.filePath(QStringLiteral("app_icon.svg")), toSvg(image)) && ok;
    QImageWriter ico(dir.filePath(QStringLiteral("app_icon.ico")), "ico");
    ok = ico.write(image) && ok;
    if (!ok) {
        std::fprintf(stderr, "make_icon: cannot write the icon files to %s\n", argv[1]);
        return 1;
    }
    return 0;
}
