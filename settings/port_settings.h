// The [Ports] section of settings.ini: which device each COM port number
// stands for on this machine (COM1=/dev/ttyUSB0, ...).
#pragma once

#include "device_link/serial_line.h"
#include "settings/ini_file.h"
#include "settings/settings_schema.h"

#include <optional>
#include <string>

// The device COMn is mapped to; nothing when [Ports] has no COMn key or
// its value is empty.
std::optional<std::string> ReadPortName(const TIniFile& settings, int number);

// COM1 to COM6, the port list's choices; keys without a value are left to
// the link's platform default.
TPortMap ReadPortMap(const TIniFile& settings);
