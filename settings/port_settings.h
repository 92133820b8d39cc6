// The [Ports] section of settings.ini: which device each COM port number
// stands for on this machine (COM1=/dev/ttyUSB0, ...).
#pragma once

#include "Umod07.h"
#include "ini_file.h"

// COM1 to COM6, the port list's choices; keys without a value are left to
// the link's platform default.
TPortMap ReadPortMap(const TIniFile& settings);
