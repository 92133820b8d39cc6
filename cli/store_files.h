// The files a run is handed besides the port: the store (--store) and the
// channel map (--channels). A single read, a report and a bus run open
// them alike, before the port is touched, and say alike why they cannot.
#pragma once

#include "cli/options.h"

#include "plant/record/channel_map.h"
#include "plant/record/device_tracker.h"
#include "plant/store/totals_store.h"

#include <memory>
#include <optional>

namespace lornit::cli {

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

}  // namespace lornit::cli
