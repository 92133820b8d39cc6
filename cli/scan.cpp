// --scan: which addresses of the bus answer, with their identification.
#include "cli/modes.h"

#include "cli/formats.h"
#include "cli/output.h"

#include "device_link/address_list.h"
#include "device_link/reading_time.h"

namespace lornit::cli {

int RunScan(const Options& options, DeviceSession& session) {
    if (!session.open()) {
        ReportOpenFailure(session);
        return kExitDevice;
    }
    const bool progress = IsTerminal(stderr);
    std::vector<ScanHit> hits;
    int asked = 0;  // addresses 0 to asked-1 have had their request
    for (; asked <= kMaxBusAddress && !StopRequested(); ++asked) {
        if (progress) {
            Print(QStringLiteral("\rscanning address %1 of %2, %3 found").arg(asked, 3).arg(kMaxBusAddress).arg(hits.size()), stderr);
        }
        ReadingCollector collector;
        if (session.requestDeviceId(static_cast<std::uint8_t>(asked), collector) == kErrOk) {
            hits.push_back({asked, collector.reading.id});
        }
    }
    session.close();
    if (progress) {
        Print(QStringLiteral("\r\033[K"), stderr);
    }
    // Stopped by Ctrl+C or SIGTERM, as polling is: what was found so far is
    // the result, and asking fewer addresses is no failure of the device.
    if (options.json) {
        Print(ScanJson(hits));
    } else {
        Print(ScanTable(hits));
    }
    if (asked <= kMaxBusAddress) {
        const QString where = asked == 0 ? QStringLiteral("before its first address")
                                         : QStringLiteral("after address %1 of %2").arg(asked - 1).arg(kMaxBusAddress);
        Print(QStringLiteral("scan stopped %1; %2 found\n").arg(where).arg(hits.size()), stderr);
    }
    return kExitOk;
}

}  // namespace lornit::cli
