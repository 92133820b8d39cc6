// The JSON a plant's monitoring receives: one object per reading and per
// lamp event, on one line each (for JSON-lines output and MQTT payloads).
// The fields and their units are listed in the README ("Plant integration").
#pragma once

#include "device_tracker.h"

#include <string>

namespace lornit::plant {

// ISO-8601 UTC with milliseconds, for example 2026-12-15T02:56:21.688Z.
std::string IsoTimestamp(WallClock::time_point at);

std::string ReadingJson(const DeviceReading& r, const std::string& port);
std::string EventJson(const LampEvent& e, const std::string& port);

}  // namespace lornit::plant
