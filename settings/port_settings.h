// The [Ports] section of settings.ini: which device each COM port number
// stands for on this machine (COM1=/dev/ttyUSB0, ...).
#pragma once

#include "Umod07.h"
#include "ini_file.h"

#include <optional>
#include <string>

// The COM numbers a port can be named by (COM1 to COM255), and the ones the
// window's port list offers.
inline constexpr int kFirstComPort = 1;
inline constexpr int kLastComPort = 255;
inline constexpr int kWindowComPorts = 6;

// The device COMn is mapped to; nothing when [Ports] has no COMn key or
// its value is empty.
std::optional<std::string> ReadPortName(const TIniFile& settings, int number);

// COM1 to COM6, the port list's choices; keys without a value are left to
// the link's platform default.
TPortMap ReadPortMap(const TIniFile& settings);
