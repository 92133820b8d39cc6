// --modbus: every device's latest reading in Modbus TCP registers
// (docs/modbus.md).
#include "cli/outlets/network_outlets.h"

#include "cli/output.h"

#include "device_link/printable.h"
#include "plant/modbus/modbus_server.h"
#include "plant/serve/listen_address.h"

namespace lornit::cli {

namespace {

// Outlet that passes each reading's record to the Modbus server, which holds every device's latest
// reading; it keeps the server alive for the run.
class Modbus final : public Outlet {
public:
    explicit Modbus(std::unique_ptr<plant::ModbusServer> server) : server_(std::move(server)) {}
    void reading(const HeldReading& held) override { server_->reading(held.record); }

private:
    std::unique_ptr<plant::ModbusServer> server_;
};

}  // namespace

bool AddModbusServer(const RunSetup& setup, Outlets& outlets) {
    const BusOptions& bus = setup.options.bus;
    // An empty host means no --modbus: nothing is started and the run goes on.
    if (bus.modbusHost.empty()) {
        return true;
    }
    std::string error;
    auto server = plant::ModbusServer::Start(bus.modbusHost, bus.modbusPort, error);
    // The reason is printed and false returned, so the run stops before its first round.
    if (!server) {
        Print(QStringLiteral("lornit-read: --modbus: %1\n").arg(Printable(QString::fromStdString(error))), stderr);
        return false;
    }
    // Built from the port the server reports, so both messages name where it actually listens.
    const QString at = HostAndPort(bus.modbusHost, server->port());
    Print(QStringLiteral("lornit-read: Modbus TCP at %1\n").arg(at), stderr);
    // Only a non-loopback host gets the warning, since others can reach it then.
    if (!plant::IsLoopbackHost(bus.modbusHost)) {
        Print(QStringLiteral("lornit-read: warning: Modbus TCP has no authentication: anyone who reaches %1 reads "
                             "every device\n")
                  .arg(at),
              stderr);
    }
    outlets.push_back(std::make_unique<Modbus>(std::move(server)));
    return true;
}

}  // namespace lornit::cli
