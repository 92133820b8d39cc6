/*
 * Opens the files named by --store and --channels and commits the store. On failure each prints
 * why on stderr, with the file name and reason passed through Printable, and returns nothing or
 * false. Given a tracker, OpenStore first hands it every device of the tracker's line the store
 * knows, then their sequence numbers, so the next reading carries on the stored series.
 */
#include "cli/store_files.h"

#include "cli/output.h"

#include "device_link/printable.h"

#include <QFile>

namespace lornit::cli {

std::unique_ptr<plant::TotalsStore> OpenStore(const Options& options, plant::TotalsStore::Mode mode,
                                              plant::DeviceTracker* tracker) {
    std::string why;
    // encodeName gives the path in the file system's encoding.
    auto store = plant::TotalsStore::Open(QFile::encodeName(options.store).toStdString(), mode, why);
    if (!store) {
        Print(QStringLiteral("lornit-read: cannot use the store %1: %2\n")
                  .arg(Printable(options.store), Printable(QString::fromStdString(why))),
              stderr);
        return nullptr;
    }
    // Applied only when --keep-days was given.
    if (options.keepDays) {
        store->setKeepDays(static_cast<int>(*options.keepDays));
    }
    if (tracker != nullptr) {
        // The tracker must be resumed before its first add, or the first reading would start a new
        // series.
        for (auto& [address, device] : store->devices(tracker->line().name)) {
            tracker->resume(address, device.series, device.lastMs);
        }
        for (const auto& [address, seq] : store->sequences(tracker->line().name)) {
            tracker->resumeSequence(address, seq);
        }
    }
    return store;
}

std::optional<plant::ChannelMap> LoadChannelMap(const Options& options) {
    if (options.channels.isEmpty()) {
        // Without --channels this is an empty map rather than nothing, so callers go on as with a
        // valid file.
        return plant::ChannelMap();
    }
    std::string why;
    auto map = plant::ChannelMap::Read(QFile::encodeName(options.channels).toStdString(), why);
    if (!map) {
        Print(QStringLiteral("lornit-read: cannot use the channel map %1: %2\n")
                  .arg(Printable(options.channels), Printable(QString::fromStdString(why))),
              stderr);
    }
    // Empty on failure, after the message.
    return map;
}

bool CommitStore(plant::TotalsStore& store, const Options& options) {
    std::string why;
    if (store.commit(why)) {
        return true;
    }
    Print(QStringLiteral("lornit-read: cannot write the store %1: %2\n")
              .arg(Printable(options.store), Printable(QString::fromStdString(why))),
          stderr);
    return false;
}

}  // namespace lornit::cli
