// lornit-read-full's side of the seam in cli/network.h: the network
// outlets, in the order each is started and each reading reaches them.
#include "cli/network.h"

#include "cli/outlets/network_outlets.h"
#include "cli/output.h"

#include "plant/serve/listen_address.h"


namespace lornit::cli {

namespace {

// What this build leaves out is refused when it is asked for.
[[maybe_unused]] bool Refused(bool asked, const char* option, const char* what) {
    if (asked) {
        Print(QStringLiteral("lornit-read: %1: this lornit-read was built without %2\n")
                  .arg(QLatin1String(option), QLatin1String(what)),
              stderr);
    }
    return !asked;
}

}  // namespace

#ifndef LORNIT_HAS_CENTRAL
bool AddCentralCopy(const RunSetup& setup, Outlets&) {
    return Refused(!setup.options.bus.centralUrl.isEmpty(), "--central", "the central database");
}

std::unique_ptr<plant::TotalsSource> CentralReportSource(const Options&, std::string& error) {
    error = "--central: this lornit-read was built without the central database";
    return nullptr;
}
#endif
#ifndef LORNIT_HAS_MODBUS
bool AddModbusServer(const RunSetup& setup, Outlets&) {
    return Refused(!setup.options.bus.modbusHost.empty(), "--modbus", "the Modbus server");
}
#endif
#ifndef LORNIT_HAS_MQTT
bool AddPublishing(const RunSetup& setup, Outlets&) {
    return Refused(!setup.options.bus.mqttUrl.isEmpty(), "--mqtt", "MQTT publishing");
}
#endif

bool HasNetworkOutlets() { return true; }

bool AddNetworkOutlets(const RunSetup& setup, Outlets& outlets) {
    // The centre first: one that refuses us is said before the store is
    // touched.
    return AddCentralCopy(setup, outlets) &&
           AddMetricsServer(setup, outlets) &&
           AddLivePage(setup, outlets) &&
           AddModbusServer(setup, outlets) &&
           AddPublishing(setup, outlets);
}

bool MetricsOnPageServer(const BusOptions& bus) {
    return !bus.http.isEmpty() && !bus.metricsHost.empty() && bus.metricsHost == bus.httpHost &&
           bus.metricsPort == bus.httpPort;
}

QString NetworkReachWarning(const std::string& host) {
    if (plant::IsLoopbackHost(host)) {
        return {};
    }
    return QStringLiteral("lornit-read: the live page at %1 is reachable from the network and asks no one for a "
                          "password; see docs/live-page.md for a reverse proxy with authentication\n")
        .arg(QString::fromStdString(host));
}

QString HostAndPort(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return QStringLiteral("%1:%2").arg(QString::fromStdString(v6 ? "[" + host + "]" : host)).arg(port);
}

}  // namespace lornit::cli
