// The outlets of lornit-read-full, each in a file of its own, and what
// they share. Each Add function adds its outlet to `outlets` when the
// options ask for it, started (listening, connected or connecting); false,
// the reason said on stderr, when it cannot start. network.cpp lists them.
#pragma once

#include "cli/bus_options.h"
#include "cli/outlets/outlet.h"

#include <QString>

#include <string>

namespace lornit::cli {

bool AddCentralCopy(const RunSetup& setup, Outlets& outlets);     // --central
bool AddMetricsServer(const RunSetup& setup, Outlets& outlets);   // --metrics
bool AddLivePage(const RunSetup& setup, Outlets& outlets);        // --http
bool AddModbusServer(const RunSetup& setup, Outlets& outlets);    // --modbus
bool AddPublishing(const RunSetup& setup, Outlets& outlets);      // --mqtt

// --metrics and --http at one address: one server, the page's, has both.
bool MetricsOnPageServer(const BusOptions& bus);

// The line said when the page listens on an address other than the
// loopback; empty when it does not.
QString NetworkReachWarning(const std::string& host);

// "host:port", an IPv6 address in brackets.
QString HostAndPort(const std::string& host, std::uint16_t port);

}  // namespace lornit::cli
