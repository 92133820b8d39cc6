// lornit-read comes as two programs. The one operators start reads,
// prints and stores; what talks to the network (publishing to an MQTT
// broker, serving metrics, the live page and Modbus TCP, the central
// database) is in lornit-read-full beside it, so that a plain read loads
// neither QtNetwork, libmosquitto, OpenSSL, libmodbus nor libpq. Given
// --mqtt, --metrics, --http, --modbus or --central, lornit-read becomes
// lornit-read-full with the same arguments (the same process, the same PID
// for the service manager).
#pragma once

#include "cli/options.h"

#include <QString>

namespace lornit::cli {

// Whether `options` ask for what only lornit-read-full has.
bool NeedsFullProgram(const Options& options);

// Replaces this process with lornit-read-full from this program's folder,
// with the same arguments. Returns only when it could not, with the reason.
QString ExecFullProgram(char** argv);

}  // namespace lornit::cli
