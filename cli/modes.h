// The things lornit-read does, each a small function over the shared read
// cycle. Each returns the program's exit code.
#pragma once

#include "cli/device_session.h"
#include "cli/options.h"

#include "plant/central/central_db.h"
#include "plant/record/channel_map.h"
#include "plant/record/device_tracker.h"
#include "plant/store/totals_store.h"

#include <memory>
#include <optional>

namespace lornit::cli {

// Polling, bus runs and scans end after the current request once a stop is
// requested (SIGINT, SIGTERM: lornit::StopRequested in reading_time.h).

// The store named by --store, with the series of the line's devices handed
// to `tracker`; nothing (the reason said on stderr) when it cannot be used.
std::unique_ptr<plant::TotalsStore> OpenStore(const Options& options, plant::TotalsStore::Mode mode,
                                              plant::DeviceTracker* tracker = nullptr);
// The channel map named by --channels (an empty one without it); nothing
// (the file and line said on stderr) when it cannot be read or is wrong.
std::optional<plant::ChannelMap> LoadChannelMap(const Options& options);

// Writes the round's readings; false (said on stderr) when the file could
// not be written.
bool CommitStore(plant::TotalsStore& store, const Options& options);

// The central database --central, --central-credentials and --central-ca
// name.
plant::CentralConfig CentralConfigOf(const BusOptions& bus);

int RunSingleRead(const Options& options, DeviceSession& session);
int RunReport(const Options& options);
int RunScan(const Options& options, DeviceSession& session);
int RunListPorts(const Options& options);

}  // namespace lornit::cli
