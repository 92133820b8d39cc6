// The simulator's request log as the --verbose program prints it: one line
// per request, its frame in hex and what became of it.
#pragma once

#include "simulator/device_model.h"

#include <memory>
#include <string>
#include <vector>

namespace lornit::sim {

// Takes the devices' request logs, leaving them empty, so a simulator that
// runs for days holds no request it has seen. With `describe`, returns a
// line per request in the order they came ("55 05 FA 00 00 00 A5 -> device
// id, answered"): every device logs every request on the line, and each is
// described once, by the device it was for, or by the first device when it
// was for none of them.
std::vector<std::string> TakeRequestLog(const std::vector<std::unique_ptr<DeviceModel>>& devices, bool describe);

}  // namespace lornit::sim
