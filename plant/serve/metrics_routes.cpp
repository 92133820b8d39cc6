/*
 * Registers /metrics; its handler holds metrics by reference and answers each request with the
 * metrics' current text.
 */
#include "plant/serve/metrics_routes.h"

namespace lornit::plant {

void AddMetricsRoutes(HttpServer::Routes& routes, const BusMetrics& metrics) {
    routes.pages["/metrics"] = [&metrics](const HttpRequest&) {
        HttpResponse r;
        r.contentType = kMetricsContentType;
        r.body = metrics.text();
        return r;
    };
}

}  // namespace lornit::plant
