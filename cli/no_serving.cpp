// lornit-read without the HTTP server: --metrics and --http hand the run
// over to lornit-read-full before anything is started, so none of this is
// reached there; it keeps QtNetwork out of a plain read.
#include "plant/serve/http_server.h"

namespace lornit::plant {

struct HttpServer::Impl {};

std::unique_ptr<HttpServer> HttpServer::Start(const std::string&, std::uint16_t, Routes, std::string& error) {
    error = "this lornit-read was built without the HTTP server";
    return nullptr;
}

HttpServer::~HttpServer() = default;

void HttpServer::publish(const std::string&, const std::string&, const std::string&) {}

void HttpServer::publishText(const std::string&, const std::string&) {}

}  // namespace lornit::plant
