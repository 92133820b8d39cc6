// The one seam between the two programs of lornit-read (full_program.h).
// What talks to the network is made here: in lornit-read-full by
// outlets/network.cpp, which has the HTTP and Modbus servers, the MQTT
// publisher and the central database; in lornit-read by plain_network.cpp,
// which has none of them and is never asked (it hands such a run over to
// lornit-read-full before anything is started).
#pragma once

#include "cli/options.h"
#include "cli/outlets/outlet.h"

#include "plant/store/totals_store.h"

#include <memory>
#include <string>

namespace lornit::cli {

// Whether this program has the network outlets (lornit-read-full), or hands
// a run that needs them over (lornit-read).
bool HasNetworkOutlets();

// Adds to `outlets` what the options ask for of the live page, the metrics
// server, Modbus TCP, the broker and the central copy, each started and
// listening. False, the reason said on stderr, when one cannot start.
bool AddNetworkOutlets(const RunSetup& setup, Outlets& outlets);

// --report --central: the central database's totals; nothing, with
// `error` set, when it cannot be used.
std::unique_ptr<plant::TotalsSource> CentralReportSource(const Options& options, std::string& error);

}  // namespace lornit::cli
