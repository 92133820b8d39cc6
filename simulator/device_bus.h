// Several simulated devices sharing one line, as devices on one RS-485 bus
// do: each hears every request, and only the one at the request's address
// answers. A request to an address nobody has gets silence.
#pragma once

#include "simulator/device_model.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lornit::sim {

class DeviceBus {
public:
    // The devices are not owned; they must outlive the bus.
    explicit DeviceBus(std::vector<DeviceModel*> devices);

    // The same contract as DeviceModel::receive, for the line as a whole:
    // an entry per complete request, its reply from the device it was for.
    std::vector<DeviceModel::Answer> receive(const std::uint8_t* data, std::size_t count);
    void lineIdle();

    const std::vector<DeviceModel*>& devices() const { return devices_; }

private:
    std::vector<DeviceModel*> devices_;
};

}  // namespace lornit::sim
