#include "cli/outlets/core_outlets.h"

#include "cli/output.h"

#include "device_link/printable.h"
#include "plant/metrics/bus_metrics.h"

#include <QFile>

namespace lornit::cli {

namespace {

class Metrics final : public Outlet {
public:
    explicit Metrics(const RunSetup& setup)
        : metrics_(setup.metrics), dir_(setup.options.bus.metricsTextfile), line_(setup.line.name) {}

    // Written once at the start, so that a directory that cannot take it
    // is said before the first round.
    bool start() { return writeFile(true); }

    void reading(const HeldReading& held) override { metrics_.reading(held.record); }

    void roundEnded(plant::SteadyClock::duration took) override {
        metrics_.roundEnded(took);
        writeFile(false);
    }

private:
    bool writeFile(bool first) {
        if (dir_.isEmpty()) {
            return true;
        }
        std::string error;
        const bool ok = plant::WriteMetricsFile(QFile::encodeName(dir_).toStdString(), line_, metrics_.text(), error);
        if (ok != fileOk_ || (first && !ok)) {
            // Said when it fails and when it works again, not every round.
            Print(ok ? QStringLiteral("lornit-read: the metrics file is written again\n")
                     : QStringLiteral("lornit-read: --metrics-textfile: %1\n")
                           .arg(Printable(QString::fromStdString(error))),
                  stderr);
            fileOk_ = ok;
        }
        return ok;
    }

    plant::BusMetrics& metrics_;
    const QString dir_;
    const std::string line_;
    bool fileOk_ = true;
};

}  // namespace

bool AddMetrics(const RunSetup& setup, Outlets& outlets) {
    auto outlet = std::make_unique<Metrics>(setup);
    if (!outlet->start()) {
        return false;
    }
    outlets.push_back(std::move(outlet));
    return true;
}

}  // namespace lornit::cli
