#include "simulator/win1251.h"

#include "device_link/Umod07.h"

#include <QByteArrayView>
#include <QStringDecoder>

#include <unordered_map>

namespace lornit::sim {

std::optional<std::string> encodeWin1251(std::string_view utf8) {
    // The reverse of the link's own decoder, so the two can never disagree.
    static const std::unordered_map<char16_t, char> toByte = [] {
        std::unordered_map<char16_t, char> m;
        for (int b = 0; b < 256; ++b) {
            const std::string byte(1, static_cast<char>(b));
            m.emplace(DecodeWin1251(byte).at(0).unicode(), static_cast<char>(b));
        }
        return m;
    }();

    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(QByteArrayView(utf8.data(), static_cast<qsizetype>(utf8.size())));
    if (decoder.hasError()) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(text.size()));
    for (const QChar c : text) {
        const auto it = toByte.find(c.unicode());
        if (it == toByte.end()) {
            return std::nullopt;  // not expressible, surrogate halves included
        }
        out += it->second;
    }
    return out;
}

}  // namespace lornit::sim
