#include "output.h"

#include <Umod07.h>

namespace lornit::cli {

void Print(const QByteArray& bytes, std::FILE* stream) {
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

void Print(const QString& text, std::FILE* stream) { Print(text.toUtf8(), stream); }

void PrintFailure(const QString& what, std::int32_t code) {
    Print(QStringLiteral("lornit-read: %1: %2 (code %3)\n")
              .arg(what, QString::fromLatin1(ErrorCodeMeaning(code)))
              .arg(code),
          stderr);
}

}  // namespace lornit::cli
