// lornit-read without a publisher: on a system with lornit-read-full,
// --mqtt never gets here (main hands the run over first); in a build without
// publishing, it is a usage error said before the first request.
#include "bus_publishing.h"

namespace lornit::cli {

std::unique_ptr<BusPublishing> BusPublishing::Start(const BusOptions&, const std::string&,
                                                    const std::vector<std::uint8_t>&, QString& error) {
    error = QStringLiteral("--mqtt: this lornit-read was built without MQTT publishing");
    return nullptr;
}

}  // namespace lornit::cli
