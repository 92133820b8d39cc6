// What the HTTP server's users need without the server itself: a request's
// query and the event-stream text. Plain QtCore.
#include "plant/serve/http_server.h"

#include <QUrl>

namespace lornit::plant {

// Splits the query on '&', skipping empty pairs; a pair without '=' is a key with an empty value.
// Keys are percent-decoded before comparing, and the first match wins: "a=1&a=2" gives "1" for
// "a".
std::string HttpRequest::queryValue(const std::string& name) const {
    const QString q = QString::fromStdString(query);
    for (const QString& pair : q.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        const QString key = eq < 0 ? pair : pair.left(eq);
        if (QUrl::fromPercentEncoding(key.toUtf8()).toStdString() != name) {
            continue;
        }
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1).toUtf8();
        // '+' becomes a space before decoding, so an encoded plus survives: "x=a+b%2B" gives "a
        // b+".
        value.replace('+', ' ');
        return QUrl::fromPercentEncoding(value).toStdString();
    }
    return {};
}

// Each line of data gets its own "data:" line and a blank line ends the event: "a\nb" as "state"
// gives "event: state\ndata: a\ndata: b\n\n"; empty data still gives one "data: " line.
std::string HttpServer::EventText(const std::string& event, const std::string& data) {
    std::string out;
    if (!event.empty()) {
        out += "event: " + event + "\n";
    }
    std::size_t from = 0;
    while (true) {
        const auto nl = data.find('\n', from);
        out += "data: " + data.substr(from, nl == std::string::npos ? std::string::npos : nl - from) + "\n";
        if (nl == std::string::npos) {
            break;
        }
        from = nl + 1;
    }
    return out + "\n";
}

}  // namespace lornit::plant
