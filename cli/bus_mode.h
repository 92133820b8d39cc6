// Polling a whole bus: every address in turn each interval, each reading
// with its rates printed (CSV or JSON lines), lamp changes as events, and
// everything published to an MQTT broker when one is given.
#pragma once

#include "cli/device_session.h"
#include "cli/options.h"

namespace lornit::cli {

int RunBus(const Options& options, DeviceSession& session);

}  // namespace lornit::cli
