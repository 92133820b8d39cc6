// A small HTTP/1.1 server for what lornit-read shows over the network: the
// metrics a scraper reads and the live page of the bus. It answers GET and
// HEAD only, one request per connection, from a thread of its own, so a
// slow or stalled client never holds up the polling.
//
// Its connections are shared so that no client can keep the others out: a
// few per source address, a few event streams, a deadline for a request to
// arrive whole, and a reader that stops reading is let go. When every slot
// is taken, a new connection takes the place of the one that has waited
// longest without sending its request, so a scraper or a browser that asks
// at once is answered even while others trickle bytes or hold streams.
//
// Handlers run on the server's thread: what they read must be safe to read
// while the polling thread writes it.
#pragma once

#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lornit::plant {

struct HttpRequest {
    std::string method;  // "GET" or "HEAD"
    std::string path;    // without the query: "/metrics"
    std::string query;   // after '?', still percent-encoded
    // The value of `name` in the query, percent-decoded; empty when absent.
    std::string queryValue(const std::string& name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    // Further headers, one "Name: value" each, without line ends.
    std::vector<std::string> headers;
};

class HttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    struct Routes {
        // Exact paths answered by a handler.
        std::map<std::string, Handler> pages;
        // Paths that keep the connection open as a stream of server-sent
        // events; `greeting` gives what a new listener gets first (the
        // state as it is), already in the event-stream format.
        std::map<std::string, std::function<std::string()>> streams;
        // Paths answered by a handler that takes time (a report export): it
        // runs on the server's worker thread, one request at a time, while
        // the server's own thread goes on answering everything else. A
        // request meanwhile is answered 503 with Retry-After. The slot is
        // held until the answer has been sent, so one answer's memory at most
        // is under way.
        std::map<std::string, Handler> work;
        // True: a request is answered only when its Host names this server:
        // the address the client reached it at, localhost, this machine's
        // names (its host name and that with its domain) or one of
        // `hostNames`; any other gets 421. A page that rebinds its own name
        // to this machine's address cannot read it then.
        bool checkHost = false;
        std::vector<std::string> hostNames;
    };

    // Limits on what clients may hold; docs/live-page.md gives the reasons.
    static constexpr int kMaxConnections = 64;
    static constexpr int kMaxPerClient = 16;
    static constexpr int kMaxStreams = 32;
    static constexpr int kMaxStreamsPerClient = 8;
    // From the connection to the end of the request's head.
    static constexpr int kRequestDeadlineMs = 5'000;
    // An answer or a stream whose reader takes nothing for this long.
    static constexpr int kStallMs = 15'000;
    // A stream with this much unsent (after what the system buffers).
    static constexpr qint64 kMaxStreamBacklog = 256 * 1024;
    // A comment on every stream this often, so a reader that has gone
    // unnoticed shows as one that takes nothing.
    static constexpr int kStreamKeepAliveMs = 15'000;
    // Seconds a client is told to wait when the worker is busy.
    static constexpr int kRetryAfterSeconds = 5;

    // Listens on `host`:`port` (port 0: one the system picks). Nothing,
    // with `error` set, when it cannot (an address that is not one, a port
    // already taken).
    static std::unique_ptr<HttpServer> Start(const std::string& host, std::uint16_t port, Routes routes,
                                             std::string& error);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Sends an event to every listener of the stream at `path`; from any
    // thread. A listener that falls too far behind is let go rather than
    // buffered without end.
    void publish(const std::string& path, const std::string& event, const std::string& data);
    // The same for text already in the event-stream format, any number of
    // events at once: one hand-over to the server's thread, one write each.
    void publishText(const std::string& path, const std::string& text);

    // The event-stream text of one event: `data` split into "data:" lines.
    static std::string EventText(const std::string& event, const std::string& data);

private:
    struct Impl;
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace lornit::plant
