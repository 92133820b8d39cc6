#include "plant/serve/http_server.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace lornit::plant {

namespace {

// A request's head larger than this is not one a browser or a scraper
// sends: the connection is closed rather than buffered.
constexpr qsizetype kMaxRequestHead = 16 * 1024;
// An answer's body goes to the socket this much at a time, as the reader
// takes it, so that a large one is not held twice.
constexpr qint64 kBodyChunk = 64 * 1024;
// How often deadlines are looked at.
constexpr int kSweepMs = 250;

const char* StatusText(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 421: return "Misdirected Request";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return status < 400 ? "OK" : "Error";
    }
}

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

HttpResponse Plain(int status, std::string body, std::vector<std::string> headers = {}) {
    return {status, "text/plain; charset=utf-8", std::move(body), std::move(headers)};
}

// Where the request's head ends: the line end before its empty line. Lines
// may end in CRLF or, as some clients send them, LF alone. -1: not yet.
qsizetype HeadEnd(const QByteArray& buffer) {
    const qsizetype crlf = buffer.indexOf("\n\r\n");
    const qsizetype lf = buffer.indexOf("\n\n");
    if (crlf < 0) {
        return lf;
    }
    return lf < 0 ? crlf : std::min(crlf, lf);
}

// A Host header's name: lower case, without the port and a final dot; an
// IPv6 address without its brackets. Empty when it is none.
std::string HostName(QByteArray value) {
    value = value.trimmed().toLower();
    if (value.startsWith('[')) {
        const qsizetype close = value.indexOf(']');
        return close < 0 ? std::string() : value.mid(1, close - 1).toStdString();
    }
    if (value.count(':') > 1) {
        return {};
    }
    if (const qsizetype colon = value.indexOf(':'); colon >= 0) {
        value.truncate(colon);
    }
    if (value.endsWith('.')) {
        value.chop(1);
    }
    return value.toStdString();
}

std::string Lowered(const std::string& name) { return HostName(QByteArray::fromStdString(name)); }

}  // namespace

struct HttpServer::Impl {
    enum class State { Receiving, Answering, Streaming };
    struct Connection {
        std::uint64_t id = 0;
        State state = State::Receiving;
        QHostAddress peer;
        qint64 acceptedMs = 0;
        std::uint64_t batch = 0;  // the accept() that took it
        QByteArray head;
        std::string stream;  // the stream's path, when streaming
        // The answer's body still being sent, and how much of it is.
        std::shared_ptr<const std::string> body;
        std::size_t sent = 0;
        qint64 stalledSinceMs = 0;  // 0: the reader takes what is sent
    };
    struct Job {
        std::uint64_t id = 0;
        Handler handler;
        HttpRequest request;
        bool headOnly = false;
    };

    Routes routes;
    std::set<std::string> hostNames;  // with checkHost: the names taken besides addresses
    QHostAddress bound;
    QThread thread;
    QTcpServer* server = nullptr;  // lives on `thread`
    // Touched only on `thread`.
    std::unordered_map<QTcpSocket*, Connection> connections;
    std::uint64_t lastId = 0;
    std::uint64_t batch = 0;
    QElapsedTimer clock;
    qint64 lastKeepAliveMs = 0;
    // The worker: `workerRunning` while a handler runs, `workHeldBy` the
    // connection its answer still goes to (0: none); both on `thread`.
    bool workerRunning = false;
    std::uint64_t workHeldBy = 0;
    std::thread worker;
    std::mutex jobMutex;
    std::condition_variable jobReady;
    std::optional<Job> job;  // under jobMutex
    bool stopping = false;   // under jobMutex

    void start() {
        clock.start();
        auto* sweep = new QTimer(server);
        QObject::connect(sweep, &QTimer::timeout, server, [this] { this->sweep(); });
        sweep->start(kSweepMs);
        QObject::connect(server, &QTcpServer::newConnection, server, [this] { accept(); });
        worker = std::thread([this] { work(); });
    }

    void accept() {
        ++batch;
        while (QTcpSocket* socket = server->nextPendingConnection()) {
            const QHostAddress peer = socket->peerAddress();
            if (!admit(peer)) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            Connection& c = connections[socket];
            c.id = ++lastId;
            c.peer = peer;
            c.acceptedMs = clock.elapsed();
            c.batch = batch;
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] { close(socket); });
            QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [this, socket] { close(socket); });
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { received(socket); });
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket] { written(socket); });
        }
    }

    // Room for a new connection from `peer`: within its share and the
    // whole, or made by letting go of a connection that has not sent its
    // request yet: one of the client holding the most connections (the
    // same client when its own share is full), the one that has waited
    // longest, preferring those that have had a turn of the event loop to
    // be read. So a client that holds few and asks at once is not the one
    // let go, however many others connect in the same instant.
    bool admit(const QHostAddress& peer) {
        std::map<QString, int> held;
        for (const auto& [socket, c] : connections) {
            ++held[c.peer.toString()];
        }
        const int ofPeer = held[peer.toString()];
        const bool peerFull = ofPeer >= kMaxPerClient;
        if (!peerFull && static_cast<int>(connections.size()) < kMaxConnections) {
            return true;
        }
        QTcpSocket* victim = nullptr;
        std::tuple<int, bool, qint64> best{};
        for (const auto& [socket, c] : connections) {
            if (c.state != State::Receiving || (peerFull && c.peer != peer)) {
                continue;
            }
            const std::tuple<int, bool, qint64> rank{held[c.peer.toString()], c.batch != batch, -c.acceptedMs};
            if (victim == nullptr || rank > best) {
                victim = socket;
                best = rank;
            }
        }
        if (victim == nullptr) {
            return false;
        }
        close(victim);
        return true;
    }

    void close(QTcpSocket* socket) {
        const auto it = connections.find(socket);
        if (it == connections.end()) {
            return;
        }
        if (it->second.id == workHeldBy && !workerRunning) {
            workHeldBy = 0;
        }
        connections.erase(it);
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        socket->abort();
        socket->deleteLater();
    }

    void received(QTcpSocket* socket) {
        const auto it = connections.find(socket);
        if (it == connections.end()) {
            return;
        }
        Connection& c = it->second;
        if (c.state != State::Receiving) {
            socket->readAll();  // one request per connection: the rest is not read
            return;
        }
        c.head += socket->readAll();
        const qsizetype end = HeadEnd(c.head);
        if (end < 0) {
            if (c.head.size() > kMaxRequestHead) {
                c.state = State::Answering;
                answer(socket, c, Plain(431, "request head too large\n"), false);
            }
            return;
        }
        c.state = State::Answering;
        const QByteArray head = c.head.left(end);
        c.head.clear();
        serve(socket, c, head);
    }

    bool hostAllowed(const QByteArray& value, const QHostAddress& local) const {
        const std::string name = HostName(value);
        if (name.empty()) {
            return false;
        }
        if (hostNames.count(name) != 0) {
            return true;
        }
        // An address as the name is what no rebound name can give: taken
        // when it is where the client reached the server.
        const QHostAddress address(QString::fromStdString(name));
        return !address.isNull() && (address.isEqual(local, QHostAddress::TolerantConversion) ||
                                     address.isEqual(bound, QHostAddress::TolerantConversion));
    }

    void serve(QTcpSocket* socket, Connection& c, const QByteArray& head) {
        QList<QByteArray> lines = head.split('\n');
        for (QByteArray& line : lines) {
            if (line.endsWith('\r')) {
                line.chop(1);
            }
        }
        const QList<QByteArray> requestLine = lines.front().split(' ');
        if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
            answer(socket, c, Plain(400, "bad request\n"), false);
            return;
        }
        std::optional<QByteArray> host;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0 && lines[i].left(colon).trimmed().toLower() == "host") {
                if (host) {
                    answer(socket, c, Plain(400, "more than one Host header\n"), false);
                    return;
                }
                host = lines[i].mid(colon + 1);
            }
        }
        HttpRequest request;
        request.method = requestLine[0].toStdString();
        const QByteArray target = requestLine[1];
        const qsizetype q = target.indexOf('?');
        request.path = QUrl::fromPercentEncoding(q < 0 ? target : target.left(q)).toStdString();
        request.query = q < 0 ? std::string() : target.mid(q + 1).toStdString();
        const bool headOnly = request.method == "HEAD";
        if (routes.checkHost) {
            if (!host) {
                answer(socket, c, Plain(400, "a request needs a Host header\n"), headOnly);
                return;
            }
            if (!hostAllowed(*host, socket->localAddress())) {
                answer(socket, c,
                       Plain(421, "this server does not answer for the host '" +
                                      QString::fromLatin1(host->trimmed()).toStdString() +
                                      "'; lornit-read --http-host-name gives it the names it answers for\n"),
                       headOnly);
                return;
            }
        }
        if (request.method != "GET" && !headOnly) {
            answer(socket, c, Plain(405, "only GET and HEAD\n", {"Allow: GET, HEAD"}), false);
            return;
        }
        if (const auto page = routes.pages.find(request.path); page != routes.pages.end()) {
            answer(socket, c, page->second(request), headOnly);
            return;
        }
        if (const auto slow = routes.work.find(request.path); slow != routes.work.end()) {
            if (workerRunning || workHeldBy != 0) {
                answer(socket, c,
                       Plain(503, "another export is being made; try again in a few seconds\n",
                             {"Retry-After: " + std::to_string(kRetryAfterSeconds)}),
                       headOnly);
                return;
            }
            workerRunning = true;
            workHeldBy = c.id;
            {
                std::lock_guard lock(jobMutex);
                job = Job{c.id, slow->second, std::move(request), headOnly};
            }
            jobReady.notify_one();
            return;
        }
        if (const auto stream = routes.streams.find(request.path); stream != routes.streams.end() && !headOnly) {
            int all = 0;
            int ofPeer = 0;
            for (const auto& [s, other] : connections) {
                if (other.state == State::Streaming) {
                    ++all;
                    ofPeer += other.peer == c.peer ? 1 : 0;
                }
            }
            if (all >= kMaxStreams || ofPeer >= kMaxStreamsPerClient) {
                answer(socket, c,
                       Plain(503, "too many event streams are open\n",
                             {"Retry-After: " + std::to_string(kRetryAfterSeconds)}),
                       false);
                return;
            }
            c.state = State::Streaming;
            c.stream = request.path;
            socket->write(Head(200, "text/event-stream; charset=utf-8", 0, true, {}));
            // Ask the browser to come back soon after a lost connection.
            socket->write("retry: 2000\n\n");
            socket->write(QByteArray::fromStdString(stream->second ? stream->second() : std::string()));
            return;
        }
        answer(socket, c, Plain(404, "not found\n"), headOnly);
    }

    void answer(QTcpSocket* socket, Connection& c, HttpResponse response, bool headOnly) {
        socket->write(Head(response.status, response.contentType, response.body.size(), false, response.headers));
        if (!headOnly && !response.body.empty()) {
            c.body = std::make_shared<const std::string>(std::move(response.body));
            c.sent = 0;
        }
        pump(socket, c);
    }

    // More of the body, as the reader takes it; the end of the connection
    // after its last byte.
    void pump(QTcpSocket* socket, Connection& c) {
        if (c.body) {
            while (c.sent < c.body->size() && socket->bytesToWrite() < kBodyChunk) {
                const std::size_t n = std::min<std::size_t>(kBodyChunk, c.body->size() - c.sent);
                socket->write(c.body->data() + c.sent, static_cast<qint64>(n));
                c.sent += n;
            }
            if (c.sent < c.body->size()) {
                return;
            }
            c.body.reset();
        }
        socket->disconnectFromHost();
    }

    void written(QTcpSocket* socket) {
        const auto it = connections.find(socket);
        if (it == connections.end()) {
            return;
        }
        it->second.stalledSinceMs = 0;
        if (it->second.body) {
            pump(socket, it->second);
        }
    }

    // Deadlines: a request not whole in time, a reader that takes nothing.
    void sweep() {
        const qint64 now = clock.elapsed();
        const bool keepAlive = now - lastKeepAliveMs >= kStreamKeepAliveMs;
        if (keepAlive) {
            lastKeepAliveMs = now;
        }
        std::vector<QTcpSocket*> late;
        for (auto& [socket, c] : connections) {
            if (c.state == State::Receiving) {
                if (now - c.acceptedMs > kRequestDeadlineMs) {
                    late.push_back(socket);
                }
                continue;
            }
            if (keepAlive && c.state == State::Streaming) {
                socket->write(": keep-alive\n\n");
            }
            if (socket->bytesToWrite() == 0) {
                c.stalledSinceMs = 0;
            } else if (c.stalledSinceMs == 0) {
                c.stalledSinceMs = now;
            } else if (now - c.stalledSinceMs > kStallMs) {
                late.push_back(socket);
            }
        }
        for (QTcpSocket* socket : late) {
            close(socket);
        }
    }

    void send(const std::string& path, const QByteArray& text) {
        std::vector<QTcpSocket*> slow;
        for (auto& [socket, c] : connections) {
            if (c.state != State::Streaming || c.stream != path) {
                continue;
            }
            if (socket->bytesToWrite() > kMaxStreamBacklog) {
                slow.push_back(socket);
            } else {
                socket->write(text);
            }
        }
        for (QTcpSocket* socket : slow) {
            close(socket);
        }
    }

    // The worker thread: one handler at a time, its answer handed back to
    // the server's thread.
    void work() {
        while (true) {
            Job next;
            {
                std::unique_lock lock(jobMutex);
                jobReady.wait(lock, [this] { return stopping || job.has_value(); });
                if (stopping) {
                    return;
                }
                next = std::move(*job);
                job.reset();
            }
            HttpResponse response;
            try {
                response = next.handler(next.request);
            } catch (const std::exception& e) {
                response = Plain(500, std::string("the answer could not be made: ") + e.what() + "\n");
            }
            QMetaObject::invokeMethod(
                server,
                [this, id = next.id, headOnly = next.headOnly, r = std::move(response)]() mutable {
                    workDone(id, headOnly, std::move(r));
                },
                Qt::QueuedConnection);
        }
    }

    void workDone(std::uint64_t id, bool headOnly, HttpResponse response) {
        workerRunning = false;
        for (auto& [socket, c] : connections) {
            if (c.id == id) {
                answer(socket, c, std::move(response), headOnly);
                return;
            }
        }
        workHeldBy = 0;  // its client has gone
    }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<HttpServer> HttpServer::Start(const std::string& host, std::uint16_t port, Routes routes,
                                              std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->routes = std::move(routes);
    if (impl->routes.checkHost) {
        std::set<std::string>& names = impl->hostNames;
        names.insert("localhost");
        names.insert(Lowered(host));
        const std::string machine = Lowered(QHostInfo::localHostName().toStdString());
        const std::string domain = Lowered(QHostInfo::localDomainName().toStdString());
        if (!machine.empty()) {
            names.insert(machine);
            names.insert(machine.substr(0, machine.find('.')));
            if (!domain.empty() && machine.find('.') == std::string::npos) {
                names.insert(machine + "." + domain);
            }
        }
        for (const std::string& name : impl->routes.hostNames) {
            names.insert(Lowered(name));
        }
        names.erase(std::string());
    }
    impl->thread.setObjectName(QStringLiteral("http"));
    impl->server = new QTcpServer;
    impl->server->moveToThread(&impl->thread);
    impl->thread.start();
    Impl* raw = impl.get();
    bool listening = false;
    QString why;
    QMetaObject::invokeMethod(
        raw->server,
        [raw, &host, port, &listening, &why] {
            const QHostAddress address = host == "localhost" ? QHostAddress(QHostAddress::LocalHost)
                                                             : QHostAddress(QString::fromStdString(host));
            // Room in the system's queue for a burst of connections, so
            // that a scraper's is not dropped (and sent again a second
            // later) while others open and close theirs by the hundred.
            raw->server->setListenBacklogSize(1024);
            listening = !address.isNull() && raw->server->listen(address, port);
            if (!listening) {
                why = address.isNull() ? QStringLiteral("not an IP address") : raw->server->errorString();
                delete raw->server;
                raw->server = nullptr;
                return;
            }
            raw->bound = address;
            raw->start();
        },
        Qt::BlockingQueuedConnection);
    if (!listening) {
        impl->thread.quit();
        impl->thread.wait();
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + why.toStdString();
        return nullptr;
    }
    const std::uint16_t bound = raw->server->serverPort();
    std::unique_ptr<HttpServer> server(new HttpServer(std::move(impl)));
    server->port_ = bound;
    return server;
}

HttpServer::~HttpServer() {
    Impl* raw = impl_.get();
    {
        std::lock_guard lock(raw->jobMutex);
        raw->stopping = true;
    }
    raw->jobReady.notify_one();
    raw->worker.join();  // after the handler it runs, if any
    QMetaObject::invokeMethod(
        raw->server,
        [raw] {
            raw->connections.clear();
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

void HttpServer::publishText(const std::string& path, const std::string& text) {
    Impl* raw = impl_.get();
    QMetaObject::invokeMethod(
        raw->server, [raw, path, bytes = QByteArray::fromStdString(text)] { raw->send(path, bytes); },
        Qt::QueuedConnection);
}

}  // namespace lornit::plant
