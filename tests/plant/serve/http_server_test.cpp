// The HTTP server as a client on 127.0.0.1 sees it: routes, methods, limits,
// a port already taken and the event stream.
#include "plant/serve/http_server.h"
#include "plant/serve/listen_address.h"

#include <gtest/gtest.h>

#include <QHostInfo>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

using lornit::plant::HttpRequest;
using lornit::plant::HttpResponse;
using lornit::plant::HttpServer;
using lornit::plant::ParseListenAddress;

namespace {

// Sends `request` raw and reads until the server closes, or until `until`
// appears in what arrived (for a stream that stays open).
std::string Exchange(std::uint16_t port, const QByteArray& request, const std::string& until = {}) {
    // Each call opens its own connection, so every request here is judged alone; for ordinary
    // pages the server closing the connection is what ends the read.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    // The returned text matches no status prefix, so a connection that fails shows up as a failed
    // status expectation in the caller rather than as a crash.
    if (!socket.waitForConnected(5000)) {
        return "not connected";
    }
    socket.write(request);
    socket.waitForBytesWritten(5000);
    std::string got;
    // The ten-second deadline bounds the loop even for a stream that never closes when `until`
    // never arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // The loop stops early only when nothing is buffered, nothing came within 200 ms and the
        // socket is no longer connected; a quiet open connection just loops again until the
        // deadline.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(200) &&
            socket.state() != QAbstractSocket::ConnectedState) {
            break;
        }
        got += socket.readAll().toStdString();
        // The search runs over everything received so far, so `until` is found even when it
        // arrives split across reads.
        if (!until.empty() && got.find(until) != std::string::npos) {
            break;
        }
    }
    return got;
}

// One page route echoes the query value `who`, and one stream route supplies the text each new
// listener gets first, which the stream test expects as "event: state" with data {"a":1}.
HttpServer::Routes SomeRoutes() {
    HttpServer::Routes routes;
    routes.pages["/hello"] = [](const HttpRequest& r) {
        return HttpResponse{200, "text/plain; charset=utf-8", "hello " + r.queryValue("who") + "\n", {}};
    };
    routes.streams["/events"] = [] { return HttpServer::EventText("state", "{\"a\":1}"); };
    return routes;
}

}  // namespace

TEST(ListenAddress, AcceptsTheUsualFormsAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"9100", true, "127.0.0.1", 9100},
        {":9100", true, "127.0.0.1", 9100},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"localhost:8080", true, "localhost", 8080},
        {"[::1]:9100", true, "::1", 9100},
        {"127.0.0.1:0", true, "127.0.0.1", 0},
        {"::1:9100", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"host.example:80", false, "", 0},
        {"127.0.0.1:80x", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        std::uint16_t port = 1;
        std::string error;
        EXPECT_EQ(ParseListenAddress(c.text, host, port, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            // A refusal must come with a message; host and port are not checked then.
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(ListenAddress, OnlyLoopbackAddressesGoWithoutAWarning) {
    // Any 127.x address, ::1 and the name localhost count as loopback; the wildcard, private,
    // IPv4-mapped and link-local addresses do not.
    for (const char* host : {"127.0.0.1", "127.10.0.1", "::1", "localhost"}) {
        EXPECT_TRUE(lornit::plant::IsLoopbackHost(host)) << host;
    }
    for (const char* host : {"0.0.0.0", "::", "10.0.5.20", "::ffff:10.0.0.1", "fe80::1"}) {
        EXPECT_FALSE(lornit::plant::IsLoopbackHost(host)) << host;
    }
}

TEST(HttpServer, AnswersRoutesAndRefusesWhatItDoesNotServe) {
    std::string error;
    // Port 0 lets the system choose a free port, and port() reports the one chosen, so tests
    // running at once do not collide.
    auto server = HttpServer::Start("127.0.0.1", 0, SomeRoutes(), error);
    ASSERT_TRUE(server) << error;
    const std::uint16_t port = server->port();

    // The query's %20 decodes to a space, giving the body "hello hall 2\n", which is the 13 bytes
    // the Content-Length check expects.
    const std::string ok = Exchange(port, "GET /hello?who=hall%202 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
    EXPECT_NE(ok.find("Content-Length: 13\r\n"), std::string::npos) << ok;
    EXPECT_NE(ok.find("\r\n\r\nhello hall 2\n"), std::string::npos) << ok;

    // HEAD gets the same status as GET but nothing after the blank line.
    const std::string head = Exchange(port, "HEAD /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");

    struct Case {
        const char* request;
        const char* status;
    };
    // An unknown path gets 404, a known path with a method other than GET or HEAD gets 405, and a
    // request line without a version or one that cannot be parsed gets 400.
    const Case refused[] = {
        {"GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
        {"POST /hello HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405"},
        {"DELETE /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 405"},
        {"GET /hello\r\n\r\n", "HTTP/1.1 400"},
        {"garbage\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(Exchange(port, c.request).rfind(c.status, 0), 0u) << c.request;
    }
    // A head that never ends is not buffered without end.
    const std::string huge = Exchange(port, "GET /hello HTTP/1.1\r\nX: " + QByteArray(40000, 'a'));
    EXPECT_EQ(huge.rfind("HTTP/1.1 431", 0), 0u) << huge.substr(0, 40);
}

TEST(HttpServer, APortAlreadyTakenIsAClearError) {
    QTcpServer holder;
    // The holder keeps a loopback port busy, so Start on that same port must fail with an error
    // naming host and port.
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    std::string error;
    EXPECT_FALSE(HttpServer::Start("127.0.0.1", holder.serverPort(), SomeRoutes(), error));
    EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(holder.serverPort())), std::string::npos)
        << error;
}

TEST(HttpServer, AStreamGreetsThenCarriesEveryPublishedEvent) {
    std::string error;
    auto server = HttpServer::Start("127.0.0.1", 0, SomeRoutes(), error);
    ASSERT_TRUE(server) << error;

    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), server->port());
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write("GET /events HTTP/1.1\r\n\r\n");
    std::string got;
    // Each call appends to the same `got`, so later searches also see everything received since
    // connecting.
    const auto readUntil = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            socket.waitForReadyRead(100);
            got += socket.readAll().toStdString();
        }
        return got.find(text) != std::string::npos;
    };
    ASSERT_TRUE(readUntil("event: state\ndata: {\"a\":1}\n\n")) << got;
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);

    // A data value with a newline goes out as one data line per line, an event published to
    // another path must not reach this listener, and an empty event name sends only the data line.
    server->publish("/events", "reading", "line one\nline two");
    server->publish("/other", "reading", "not for this stream");
    server->publish("/events", "", "second");
    // Waiting for the last event and then finding the first one relies on events arriving in the
    // order they were published.
    ASSERT_TRUE(readUntil("data: second\n\n")) << got;
    EXPECT_NE(got.find("event: reading\ndata: line one\ndata: line two\n\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("not for this stream"), std::string::npos);
    // The server goes with its listeners still connected.
    server.reset();
    socket.waitForDisconnected(5000);
    EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState);
}

// A page that points its own name at this machine (DNS rebinding) sends
// that name as Host: only the server's own names and addresses are taken.
TEST(HttpServer, AHostThatDoesNotNameTheServerIsRefused) {
    // The cases show that names compare without regard to case, a trailing dot is accepted, any
    // port after a known name is accepted, and a known name followed by more labels is refused.
    HttpServer::Routes routes = SomeRoutes();
    routes.checkHost = true;
    routes.hostNames = {"Lornit.Plant.Example"};
    std::string error;
    auto server = HttpServer::Start("127.0.0.1", 0, std::move(routes), error);
    ASSERT_TRUE(server) << error;
    const std::string port = std::to_string(server->port());
    // The machine's own host name is accepted without being listed in hostNames.
    const std::string machine = QHostInfo::localHostName().toStdString();
    struct Case {
        std::string host;  // empty: no Host header
        const char* status;
    };
    const Case cases[] = {
        {"evil.example", "HTTP/1.1 421"},
        {"evil.example:" + port, "HTTP/1.1 421"},
        {"127.0.0.2:" + port, "HTTP/1.1 421"},  // an address, but not this server's
        {"lornit.plant.example.evil.example", "HTTP/1.1 421"},
        {"", "HTTP/1.1 400"},
        {"127.0.0.1:" + port, "HTTP/1.1 200"},
        {"127.0.0.1", "HTTP/1.1 200"},
        {"localhost:" + port, "HTTP/1.1 200"},
        {"LOCALHOST.", "HTTP/1.1 200"},
        {"lornit.plant.example:8443", "HTTP/1.1 200"},
        {machine + ":" + port, "HTTP/1.1 200"},
    };
    for (const Case& c : cases) {
        const QByteArray request = QByteArray("GET /hello?who=x HTTP/1.1\r\n") +
                                   (c.host.empty() ? QByteArray() : "Host: " + QByteArray::fromStdString(c.host) + "\r\n") +
                                   "\r\n";
        const std::string got = Exchange(server->port(), request);
        EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.host << ": " << got.substr(0, 60);
        // Each 421 must name --http-host-name in its text.
        if (got.rfind("HTTP/1.1 421", 0) == 0) {
            EXPECT_NE(got.find("--http-host-name"), std::string::npos) << got;
        }
    }
    // The stream too: a refused listener gets no state.
    const std::string stream = Exchange(server->port(), "GET /events HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    EXPECT_EQ(stream.rfind("HTTP/1.1 421", 0), 0u) << stream;
    EXPECT_EQ(stream.find("data:"), std::string::npos);
}

// Lines ended by LF alone are a request as well, answered at once.
TEST(HttpServer, ARequestWithBareLineFeedsIsAnswered) {
    std::string error;
    auto server = HttpServer::Start("127.0.0.1", 0, SomeRoutes(), error);
    ASSERT_TRUE(server) << error;
    const auto start = std::chrono::steady_clock::now();
    // The request uses LF alone at the end of each line, and the answer must still come in under
    // five seconds.
    const std::string got = Exchange(server->port(), "GET /hello?who=lf HTTP/1.1\nHost: 127.0.0.1\n\n");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_NE(got.find("\r\n\r\nhello lf\n"), std::string::npos) << got;
    // Not after a deadline: the old server waited 10 s and reset it.
    EXPECT_LT(took, std::chrono::seconds(5));
}

// A slow handler runs on the worker, one at a time: a second request
// meanwhile is told to come back, and the rest is answered as usual.
TEST(HttpServer, OneSlowAnswerAtATimeWhileTheRestIsAnswered) {
    // The promise holds the slow handler until the test releases it; `started` counts entries into
    // the handler and is atomic because the handler runs on the worker thread.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    HttpServer::Routes routes = SomeRoutes();
    routes.work["/slow"] = [&](const HttpRequest&) {
        ++started;
        released.wait();
        return HttpResponse{200, "text/csv; charset=utf-8", std::string(300'000, 'x') + "\n", {}};
    };
    std::string error;
    auto server = HttpServer::Start("127.0.0.1", 0, std::move(routes), error);
    ASSERT_TRUE(server) << error;
    std::string first;
    // Exchange blocks until the answer is complete, so the first client runs on its own thread
    // while the test polls for up to 5 s until the handler has started.
    std::thread firstClient([&] { first = Exchange(server->port(), "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); });
    for (int i = 0; i < 500 && started == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(started, 1);
    const std::string busy = Exchange(server->port(), "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // While the worker is busy, a second /slow request gets 503 with Retry-After: 5, and the
    // handler is not entered again, as the later check of `started` confirms.
    EXPECT_EQ(busy.rfind("HTTP/1.1 503", 0), 0u) << busy;
    EXPECT_NE(busy.find("\r\nRetry-After: 5\r\n"), std::string::npos) << busy;
    // Page routes are still answered while the worker handler is waiting.
    const std::string hello = Exchange(server->port(), "GET /hello?who=meanwhile HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(hello.find("hello meanwhile"), std::string::npos) << hello;
    release.set_value();
    firstClient.join();
    EXPECT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first.substr(0, 60);
    // The body is 300000 x characters plus the newline, so 300001 bytes must follow the blank
    // line.
    EXPECT_EQ(first.size() - first.find("\r\n\r\n") - 4, 300'001u) << "the whole body, sent as the reader takes it";
    EXPECT_EQ(started, 1);
    // Free again once the answer is out.
    std::string again;
    // The worker may not be free the instant the first client has its answer, so the request is
    // retried up to 50 times.
    for (int i = 0; i < 50 && again.rfind("HTTP/1.1 200", 0) != 0; ++i) {
        again = Exchange(server->port(), "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    EXPECT_EQ(again.rfind("HTTP/1.1 200", 0), 0u) << again.substr(0, 60);
}

// A stream listener that stops reading is let go once what it has not
// taken passes the backlog, rather than buffered (it was 4 MiB a reader,
// 64 readers at once).
TEST(HttpServer, AStreamReaderThatStopsReadingIsLetGo) {
    std::string error;
    auto server = HttpServer::Start("127.0.0.1", 0, SomeRoutes(), error);
    ASSERT_TRUE(server) << error;
    QTcpSocket socket;
    // Capping the read buffer at 64 KiB makes the client stop taking data, so the bytes the server
    // cannot send pile up on its side.
    socket.setReadBufferSize(64 * 1024);  // Qt reads no more than this while the test does not
    socket.connectToHost(QStringLiteral("127.0.0.1"), server->port());
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Waiting for the first bytes confirms the listener is subscribed before anything is
    // published.
    ASSERT_TRUE(socket.waitForReadyRead(5000));
    // Far more than the system buffers on the loopback and the backlog.
    const std::string event(64 * 1024, 'x');
    // 400 events of 64 KiB each come to 25 MiB.
    constexpr int kEvents = 400;  // 25 MiB
    for (int i = 0; i < kEvents; ++i) {
        server->publish("/events", "", event);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // A size of 0 lifts the cap, so the socket now drains whatever the server did send until the
    // server closes.
    socket.setReadBufferSize(0);
    qint64 got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (socket.state() == QAbstractSocket::ConnectedState && std::chrono::steady_clock::now() < deadline) {
        socket.waitForReadyRead(200);
        got += socket.readAll().size();
    }
    got += socket.readAll().size();
    EXPECT_NE(socket.state(), QAbstractSocket::ConnectedState) << "still connected after " << got << " bytes";
    // Receiving less than half of the published bytes shows the listener was dropped rather than
    // sent everything.
    EXPECT_LT(got, static_cast<qint64>(kEvents) * 64 * 1024 / 2) << "it was let go, not sent everything";
}
