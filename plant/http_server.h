// A small HTTP/1.1 server for what lornit-read shows over the network: the
// metrics a scraper reads and the live page of the bus. It answers GET and
// HEAD only, one request per connection, from a thread of its own, so a
// slow or stalled client never holds up the polling.
//
// Handlers run on the server's thread: what they read must be safe to read
// while the polling thread writes it.
#pragma once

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

// Where to listen: "HOST:PORT", "[IPv6]:PORT", ":PORT" or "PORT". The host
// is an address (or "localhost"); without one it is 127.0.0.1, so nothing
// is reachable from outside the machine unless asked for. False, with
// `error` set, when the text is none of these.
bool ParseListenAddress(const std::string& text, std::string& host, std::uint16_t& port, std::string& error);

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
    };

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
