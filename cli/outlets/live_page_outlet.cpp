// --http: the live page, its readings and lamp events pushed to the
// browsers once a round.
#include "cli/outlets/network_outlets.h"

#include "cli/output.h"

#include "plant/metrics/bus_metrics.h"
#include "plant/serve/http_server.h"
#include "plant/serve/live_page.h"
#include "plant/serve/metrics_routes.h"

#include <QFile>

namespace lornit::cli {

namespace {

// Outlet that hands each reading and its lamp events to the page and, once a round ends, flushes
// the page so the browsers get the round at once.
class LivePage final : public Outlet {
public:
    explicit LivePage(std::unique_ptr<plant::LivePage> page) : page_(std::move(page)) {}

    void reading(const HeldReading& held) override {
        // The page gets the device's address, the reading's JSON line and whether the reading was
        // good.
        page_->reading(held.record.address, held.json, held.record.good());
        for (const std::string& e : held.events) {
            page_->lampEvent(e);
        }
    }
    void roundEnded(plant::SteadyClock::duration) override { page_->flush(); }

    plant::LivePage& page() { return *page_; }
    // The server is stored before attach hands its raw pointer to the page, so the page only ever
    // sees a server this outlet keeps alive.
    void serve(std::unique_ptr<plant::HttpServer> server) {
        server_ = std::move(server);
        page_->attach(server_.get());
    }

private:
    std::unique_ptr<plant::LivePage> page_;
    // Goes first: its thread calls into the page.
    std::unique_ptr<plant::HttpServer> server_;
};

}  // namespace

bool AddLivePage(const RunSetup& setup, Outlets& outlets) {
    const Options& options = setup.options;
    const BusOptions& bus = options.bus;
    if (bus.http.isEmpty()) {
        return true;
    }
    // With no --store the page gets an empty path; the channel map goes in only when the setup has
    // one.
    auto outlet = std::make_unique<LivePage>(std::make_unique<plant::LivePage>(plant::LivePage::Config{
        setup.line, setup.addresses,
        options.store.isEmpty() ? std::string() : QFile::encodeName(options.store).toStdString(), plant::kChartJsPath,
        setup.mapped ? std::optional<plant::ChannelMap>(setup.channels) : std::nullopt}));
    plant::HttpServer::Routes routes;
    outlet->page().addRoutes(routes);
    // Requests are checked against the host names given in the options.
    routes.checkHost = true;
    routes.hostNames = bus.httpHostNames;
    // The /metrics route joins this server only when MetricsOnPageServer holds; AddMetricsServer
    // then starts no server of its own.
    if (MetricsOnPageServer(bus)) {
        plant::AddMetricsRoutes(routes, setup.metrics);
    }
    // A port already taken is a usage error, said on one line.
    std::string error;
    auto server = plant::HttpServer::Start(bus.httpHost, bus.httpPort, std::move(routes), error);
    if (!server) {
        Print(UsageMessage(QString::fromStdString(error)), stderr);
        return false;
    }
    // The address shown uses the port the server reports, not the one asked for.
    Print(QStringLiteral("lornit-read: live page at http://%1/\n").arg(HostAndPort(bus.httpHost, server->port())),
          stderr);
    if (const QString warning = NetworkReachWarning(bus.httpHost); !warning.isEmpty()) {
        Print(warning, stderr);
    }
    // Nothing is added to the outlets unless the server started.
    outlet->serve(std::move(server));
    outlets.push_back(std::move(outlet));
    return true;
}

}  // namespace lornit::cli
