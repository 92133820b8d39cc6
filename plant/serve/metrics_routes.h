// The metrics' page on the HTTP server: /metrics answered from a run's
// BusMetrics, beside whatever else the same server shows.
#pragma once

#include "plant/metrics/bus_metrics.h"
#include "plant/serve/http_server.h"

namespace lornit::plant {

// Adds /metrics, answered from `metrics`, to `routes` (which may already
// hold other pages of the same server). `metrics` must outlive the server.
void AddMetricsRoutes(HttpServer::Routes& routes, const BusMetrics& metrics);

}  // namespace lornit::plant
