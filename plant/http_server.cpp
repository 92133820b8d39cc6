/*
 * Serves GET and HEAD over HTTP/1.1 from a QTcpServer that lives on a thread of its own. Start
 * builds the Impl, moves the server to that thread and makes it listen there, waiting for the
 * result. Each accepted socket gathers its request head until the blank line; serve then either
 * answers a page and closes, or writes an event-stream head and greeting and keeps the socket as a
 * listener of its path. publishText queues text onto the server's thread, where send writes it to
 * that path's listeners, and the destructor deletes the server on that thread before stopping it.
 */
#include "http_server.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <set>

namespace lornit::plant {

namespace {

// A request's head larger than this is not one a browser or a scraper
// sends: the connection is closed rather than buffered.
constexpr qsizetype kMaxRequestHead = 16 * 1024;
// Connections at once; more are closed as soon as they are accepted.
constexpr int kMaxConnections = 64;
// A client that sends no complete request in this time is let go.
constexpr int kRequestTimeoutMs = 10'000;
// A stream listener with this much unsent is too slow to keep.
constexpr qint64 kMaxStreamBacklog = 4 * 1024 * 1024;

// Codes not listed fall back by range: 302 reads "OK" and 500 reads "Error".
const char* StatusText(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return status < 400 ? "OK" : "Error";
    }
}

// A stream response gets no Content-Length and keeps the connection alive, since its body never
// ends; any other response states `length` and closes. The extra headers are copied as they are,
// each ended by CRLF.
QByteArray Head(int status, const std::string& contentType, std::size_t length, bool stream,
                const std::vector<std::string>& headers) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + StatusText(status) + "\r\n";
    head += "Content-Type: " + QByteArray::fromStdString(contentType) + "\r\n";
    if (!stream) {
        head += "Content-Length: " + QByteArray::number(static_cast<qulonglong>(length)) + "\r\n";
    }
    head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    for (const std::string& h : headers) {
        head += QByteArray::fromStdString(h) + "\r\n";
    }
    head += stream ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return head;
}

}  // namespace

// `routes` is filled before the thread starts and is only read after that.
struct HttpServer::Impl {
    Routes routes;
    QThread thread;
    QTcpServer* server = nullptr;  // lives on `thread`
    // Touched only on `thread`.
    std::map<std::string, std::set<QTcpSocket*>> listeners;

    // Drains every pending connection, because one newConnection signal can stand for several.
    void accept() {
        while (QTcpSocket* socket = server->nextPendingConnection()) {
            // Accepted sockets are children of the server, so the count of children rises with
            // open connections. Past kMaxConnections + 1 the new socket is aborted without being
            // read.
            if (server->children().size() > kMaxConnections + 1) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            // As the socket's child, the timer is deleted with it. If no complete head arrives
            // within 10 s, the socket is aborted.
            auto* timer = new QTimer(socket);
            timer->setSingleShot(true);
            QObject::connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
            timer->start(kRequestTimeoutMs);
            // Either a disconnect or an error removes the socket from every stream and schedules
            // its deletion.
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] { drop(socket); });
            QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [this, socket] { drop(socket); });
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, timer] {
                // Only a socket that became a stream listener stays open after being answered.
                // Input arriving after the answer is read and thrown away.
                if (socket->property("answered").toBool()) {
                    socket->readAll();  // a stream listener has nothing more to say
                    return;
                }
                // The head so far lives in the socket's "head" property between readyRead calls. A
                // head that arrives in two segments is joined here before the search for the blank
                // line.
                QByteArray buffer = socket->property("head").toByteArray() + socket->readAll();
                const qsizetype end = buffer.indexOf("\r\n\r\n");
                if (end < 0) {
                    // The limit is checked only while the end is still missing.
                    if (buffer.size() > kMaxRequestHead) {
                        answer(socket, {431, "text/plain; charset=utf-8", "request head too large\n", {}}, false);
                    } else {
                        socket->setProperty("head", buffer);
                    }
                    return;
                }
                // The socket is marked answered and its buffer cleared before serving. Anything
                // after the blank line is not passed on.
                timer->stop();
                socket->setProperty("answered", true);
                socket->setProperty("head", QVariant());
                serve(socket, buffer.left(end));
            });
        }
    }

    void drop(QTcpSocket* socket) {
        for (auto& [path, set] : listeners) {
            set.erase(socket);
        }
        socket->deleteLater();
    }

    // The Content-Length is the full body even for HEAD. disconnectFromHost lets the queued bytes
    // go out before closing.
    void answer(QTcpSocket* socket, const HttpResponse& response, bool headOnly) {
        socket->write(Head(response.status, response.contentType, response.body.size(), false, response.headers));
        if (!headOnly) {
            socket->write(response.body.data(), static_cast<qint64>(response.body.size()));
        }
        socket->disconnectFromHost();
    }

    // Only the request line is parsed, split on single spaces into exactly three parts. For
    // example, "GET /metrics HTTP/1.1" gives method GET and path /metrics.
    void serve(QTcpSocket* socket, const QByteArray& head) {
        const qsizetype lineEnd = head.indexOf("\r\n");
        const QList<QByteArray> requestLine = (lineEnd < 0 ? head : head.left(lineEnd)).split(' ');
        if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
            answer(socket, {400, "text/plain; charset=utf-8", "bad request\n", {}}, false);
            return;
        }
        HttpRequest request;
        request.method = requestLine[0].toStdString();
        const QByteArray target = requestLine[1];
        // The path is percent-decoded and the query is not. For example, "/m%65trics?x=%41" gives
        // path "/metrics" and query "x=%41".
        const qsizetype q = target.indexOf('?');
        request.path = QUrl::fromPercentEncoding(q < 0 ? target : target.left(q)).toStdString();
        request.query = q < 0 ? std::string() : target.mid(q + 1).toStdString();
        const bool headOnly = request.method == "HEAD";
        if (request.method != "GET" && !headOnly) {
            answer(socket, {405, "text/plain; charset=utf-8", "only GET and HEAD\n", {"Allow: GET, HEAD"}}, false);
            return;
        }
        // Exact page paths are tried before streams.
        if (const auto page = routes.pages.find(request.path); page != routes.pages.end()) {
            answer(socket, page->second(request), headOnly);
            return;
        }
        // A HEAD for a stream path is not opened as a stream. It falls through to 404.
        if (const auto stream = routes.streams.find(request.path); stream != routes.streams.end() && !headOnly) {
            socket->write(Head(200, "text/event-stream; charset=utf-8", 0, true, {}));
            // Ask the browser to come back soon after a lost connection.
            socket->write("retry: 2000\n\n");
            socket->write(QByteArray::fromStdString(stream->second ? stream->second() : std::string()));
            listeners[request.path].insert(socket);
            return;
        }
        answer(socket, {404, "text/plain; charset=utf-8", "not found\n", {}}, headOnly);
    }

    // Slow sockets are collected and erased only after the loop, since erasing from the set while
    // iterating over it would break the iteration.
    void send(const std::string& path, const QByteArray& text) {
        const auto it = listeners.find(path);
        if (it == listeners.end()) {
            return;
        }
        std::vector<QTcpSocket*> slow;
        for (QTcpSocket* socket : it->second) {
            if (socket->bytesToWrite() > kMaxStreamBacklog) {
                slow.push_back(socket);
            } else {
                socket->write(text);
            }
        }
        for (QTcpSocket* socket : slow) {
            it->second.erase(socket);
            socket->abort();
        }
    }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<HttpServer> HttpServer::Start(const std::string& host, std::uint16_t port, Routes routes,
                                              std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->routes = std::move(routes);
    impl->thread.setObjectName(QStringLiteral("http"));
    impl->server = new QTcpServer;
    impl->server->moveToThread(&impl->thread);
    impl->thread.start();
    Impl* raw = impl.get();
    bool listening = false;
    QString why;
    // BlockingQueuedConnection runs the lambda on the server's thread and waits for it, so
    // capturing host, listening and why by reference is valid. Listening has to happen on the
    // thread that owns the server.
    QMetaObject::invokeMethod(
        raw->server,
        [raw, &host, port, &listening, &why] {
            // Apart from "localhost", the host must be a literal IP address; no name is looked up.
            const QHostAddress address = host == "localhost" ? QHostAddress(QHostAddress::LocalHost)
                                                             : QHostAddress(QString::fromStdString(host));
            listening = !address.isNull() && raw->server->listen(address, port);
            if (!listening) {
                why = address.isNull() ? QStringLiteral("not an IP address") : raw->server->errorString();
                // On failure the server is deleted on its own thread, and the caller then stops
                // that thread.
                delete raw->server;
                raw->server = nullptr;
                return;
            }
            QObject::connect(raw->server, &QTcpServer::newConnection, raw->server, [raw] { raw->accept(); });
        },
        Qt::BlockingQueuedConnection);
    if (!listening) {
        impl->thread.quit();
        impl->thread.wait();
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + why.toStdString();
        return nullptr;
    }
    // With port 0, this reads back the port the system chose.
    const std::uint16_t bound = raw->server->serverPort();
    std::unique_ptr<HttpServer> server(new HttpServer(std::move(impl)));
    server->port_ = bound;
    return server;
}

// The server and its sockets live on `thread`, so they are deleted there, and the thread is
// stopped only after that.
HttpServer::~HttpServer() {
    Impl* raw = impl_.get();
    QMetaObject::invokeMethod(
        raw->server,
        [raw] {
            raw->listeners.clear();
            delete raw->server;  // and with it every connection
            raw->server = nullptr;
        },
        Qt::BlockingQueuedConnection);
    raw->thread.quit();
    raw->thread.wait();
}

void HttpServer::publish(const std::string& path, const std::string& event, const std::string& data) {
    publishText(path, EventText(event, data));
}

// The path and text are captured by value, because the call returns before send runs on the
// server's thread.
void HttpServer::publishText(const std::string& path, const std::string& text) {
    Impl* raw = impl_.get();
    QMetaObject::invokeMethod(
        raw->server, [raw, path, bytes = QByteArray::fromStdString(text)] { raw->send(path, bytes); },
        Qt::QueuedConnection);
}

}  // namespace lornit::plant
