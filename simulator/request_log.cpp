/*
 * Drains every device's request log on each call, even when describe is false, in which case it
 * returns no lines.
 */
#include "simulator/request_log.h"

#include "device_link/frame_text.h"

#include <algorithm>
#include <utility>

namespace lornit::sim {

std::vector<std::string> TakeRequestLog(const std::vector<std::unique_ptr<DeviceModel>>& devices, bool describe) {
    std::vector<LoggedRequest> shown;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        for (auto& r : devices[i]->takeRequests()) {
            // A request is for nobody when no device on the bus holds its address.
            const bool forNobody = std::none_of(devices.begin(), devices.end(), [&](const auto& d) {
                return d->state().address == r.address;
            });
            // Every device logs every request, so each request is kept only from the device it
            // addressed, or from the first device when nobody has that address. This keeps it from
            // showing up once per device.
            if (describe && (r.forThisDevice || (i == 0 && forNobody))) {
                shown.push_back(std::move(r));
            }
        }
    }
    // Ordering by arrival time with a stable sort keeps device order for requests that arrived at
    // the same moment.
    std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    const bool bus = devices.size() > 1;
    std::vector<std::string> lines;
    lines.reserve(shown.size());
    for (const auto& r : shown) {
        std::string outcome = !r.forThisDevice ? " (other address, ignored)"
                              : r.answered     ? ", answered"
                                               : ", not answered";
        // On a bus, the address is shown only for requests that some device was addressed by.
        if (bus && r.forThisDevice) {
            outcome = " @" + std::to_string(r.address) + outcome;
        }
        lines.push_back(HexBytes(r.frame.data(), r.frame.size()) + " -> " + kindName(r.kind) + outcome);
    }
    return lines;
}

}  // namespace lornit::sim
