#include "simulator/device_bus.h"

#include <algorithm>
#include <utility>

namespace lornit::sim {

DeviceBus::DeviceBus(std::vector<DeviceModel*> devices) : devices_(std::move(devices)) {}

std::vector<DeviceModel::Answer> DeviceBus::receive(const std::uint8_t* data, std::size_t count) {
    // Every device cuts the same frames out of the same bytes, so their
    // answer lists line up request by request.
    std::vector<DeviceModel::Answer> combined;
    for (DeviceModel* device : devices_) {
        auto answers = device->receive(data, count);
        if (combined.size() < answers.size()) {
            combined.resize(answers.size());
        }
        for (std::size_t i = 0; i < answers.size(); ++i) {
            combined[i].requestLength = std::max(combined[i].requestLength, answers[i].requestLength);
            // Two devices at one address would talk over each other; the
            // first one listed is heard.
            if (!combined[i].reply && answers[i].reply) {
                combined[i].reply = std::move(answers[i].reply);
            }
        }
    }
    return combined;
}

void DeviceBus::lineIdle() {
    for (DeviceModel* device : devices_) {
        device->lineIdle();
    }
}

}  // namespace lornit::sim
