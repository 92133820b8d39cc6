// --central: the store copied to a central PostgreSQL. The copy reads the
// store on a thread of its own once a round is committed; a centre away or
// slow never holds up a round.
#include "cli/outlets/network_outlets.h"

#include "cli/network.h"
#include "cli/output.h"

#include "device_link/printable.h"
#include "plant/central/central_db.h"
#include "plant/metrics/bus_metrics.h"

#include <QFile>

namespace lornit::cli {

namespace {

class Central final : public Outlet {
public:
    Central(std::unique_ptr<plant::CentralCopy> copy, plant::BusMetrics& metrics)
        : copy_(std::move(copy)), metrics_(metrics) {}

    void committed() override { copy_->committed(); }
    void reading(const HeldReading&) override {}
    void roundEnded(plant::SteadyClock::duration) override { metrics_.central(copy_->state()); }

private:
    std::unique_ptr<plant::CentralCopy> copy_;
    plant::BusMetrics& metrics_;
};

// The central database --central, --central-credentials and --central-ca
// name.
plant::CentralConfig CentralConfigOf(const BusOptions& bus) {
    return {bus.centralUrl.toStdString(), QFile::encodeName(bus.centralCredentials).toStdString(),
            QFile::encodeName(bus.centralCa).toStdString()};
}

void Say(const std::string& text) {
    Print(QStringLiteral("lornit-read: %1\n").arg(Printable(QString::fromStdString(text))), stderr);
}

}  // namespace

bool AddCentralCopy(const RunSetup& setup, Outlets& outlets) {
    const BusOptions& bus = setup.options.bus;
    if (bus.centralUrl.isEmpty()) {
        return true;
    }
    std::string error;
    auto copy = plant::CentralCopy::Start(
        CentralConfigOf(bus), QFile::encodeName(setup.options.store).toStdString(), setup.line.name, Say, error);
    if (!copy) {
        Say(error);
        return false;
    }
    outlets.push_back(std::make_unique<Central>(std::move(copy), setup.metrics));
    return true;
}

std::unique_ptr<plant::TotalsSource> CentralReportSource(const Options& options, std::string& error) {
    return plant::CentralDb::ForReport(CentralConfigOf(options.bus), error);
}

}  // namespace lornit::cli
