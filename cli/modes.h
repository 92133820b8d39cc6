// The things lornit-read does, each a small function over the shared read
// cycle. Each returns the program's exit code.
#pragma once

#include "device_session.h"
#include "options.h"

#include <chrono>
#include <csignal>
#include <functional>

namespace lornit::cli {

// Set by SIGINT and SIGTERM: polling, bus runs and scans end after the current request.
extern volatile std::sig_atomic_t StopRequested;

// Sleeps until `at`, waking now and then to see whether to stop.
void WaitUntil(std::chrono::steady_clock::time_point at, const std::function<bool()>& stop);

int RunSingleRead(const Options& options, DeviceSession& session);
int RunScan(const Options& options, DeviceSession& session);
int RunListPorts(const Options& options);

}  // namespace lornit::cli
