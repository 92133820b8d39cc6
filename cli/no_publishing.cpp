// Without a publisher: lornit-read hands --mqtt over to lornit-read-full
// before it gets here; a lornit-read-full built without publishing says so
// before the first request.
#include "cli/bus_publishing.h"

namespace lornit::cli {

std::unique_ptr<BusPublishing> BusPublishing::Start(const BusOptions&, const std::string&,
                                                    const std::vector<std::uint8_t>&, QString& error) {
    error = QStringLiteral("--mqtt: this lornit-read was built without MQTT publishing");
    return nullptr;
}

}  // namespace lornit::cli
