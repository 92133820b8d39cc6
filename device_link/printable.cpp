#include "device_link/printable.h"

namespace lornit {

QString Printable(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        // C0, DEL and C1 (the 8-bit CSI 0x9B starts escape sequences too).
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == u'\\') {
            out += QStringLiteral("\\x%1").arg(static_cast<unsigned>(u), 2, 16, QLatin1Char('0'));
        } else {
            out += ch;
        }
    }
    return out;
}

std::string Printable(std::string_view utf8) {
    return Printable(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()))).toStdString();
}

}  // namespace lornit
