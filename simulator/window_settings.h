// The line settings the window program starts with, read from its
// settings.ini by the same reader and rules, so the simulated device can
// answer at the address and speed the window will use; and the [Ports]
// entry that points a COM port at the simulator.
#pragma once

#include "settings/ini_file.h"
#include "settings/settings_schema.h"

#include <cstdint>
#include <string>

namespace lornit::sim {

struct WindowLineSettings {
    std::uint8_t address = 0;      // BusAddr as the address edit shows it (clamped to the range)
    int baud = kDefaultLineSpeed;  // the speed Speed chooses; the default when it chooses none
    bool speedSelected = true;     // false: the window starts with no speed chosen
};

WindowLineSettings readWindowLineSettings(const TIniFile& settings);

// [Ports] COM<comPort>=<device>; throws EIniFileError when refused.
void writePortMapping(TIniFile& settings, int comPort, const std::string& device);

}  // namespace lornit::sim
