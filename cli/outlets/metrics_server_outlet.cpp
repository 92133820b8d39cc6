// --metrics: /metrics served at an address of its own. At the live page's
// address the page's server has the route instead (live_page_outlet.cpp).
#include "cli/outlets/network_outlets.h"

#include "cli/output.h"

#include "device_link/printable.h"
#include "plant/metrics/bus_metrics.h"
#include "plant/serve/http_server.h"
#include "plant/serve/metrics_routes.h"

namespace lornit::cli {

namespace {

class MetricsServer final : public Outlet {
public:
    explicit MetricsServer(std::unique_ptr<plant::HttpServer> server) : server_(std::move(server)) {}
    // The server reads the metrics as it is scraped; the run feeds them.
    void reading(const HeldReading&) override {}

private:
    std::unique_ptr<plant::HttpServer> server_;
};

}  // namespace

bool AddMetricsServer(const RunSetup& setup, Outlets& outlets) {
    const BusOptions& bus = setup.options.bus;
    if (bus.metricsHost.empty() || MetricsOnPageServer(bus)) {
        return true;
    }
    plant::HttpServer::Routes routes;
    plant::AddMetricsRoutes(routes, setup.metrics);
    std::string error;
    auto server = plant::HttpServer::Start(bus.metricsHost, bus.metricsPort, std::move(routes), error);
    if (!server) {
        Print(QStringLiteral("lornit-read: --metrics: %1\n").arg(Printable(QString::fromStdString(error))), stderr);
        return false;
    }
    outlets.push_back(std::make_unique<MetricsServer>(std::move(server)));
    return true;
}

}  // namespace lornit::cli
