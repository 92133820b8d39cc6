// The things lornit-read does, one file each: single_read.cpp, scan.cpp,
// report.cpp, port_list.cpp and polling.cpp (a bus run). Each returns the
// program's exit code.
#pragma once

#include "cli/device_session.h"
#include "cli/options.h"

namespace lornit::cli {

// Polling, bus runs and scans end after the current request once a stop is
// requested (SIGINT, SIGTERM: lornit::StopRequested in reading_time.h).

int RunSingleRead(const Options& options, DeviceSession& session);
int RunScan(const Options& options, DeviceSession& session);
int RunReport(const Options& options);
int RunListPorts(const Options& options);
// Polling one address or a whole bus, every reading to the run's outlets.
int RunBus(const Options& options, DeviceSession& session);

}  // namespace lornit::cli
