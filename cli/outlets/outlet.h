// What a bus run feeds. Every output of a run (standard output, the
// metrics, the live page, the Modbus registers, the broker, the central
// copy) is an outlet in one list; the run reads a round, hands each
// reading to the store's gate (store_gate.h), and the gate hands it to the
// outlets once the store has kept it. A new output is a new outlet and one
// line where the list is made (docs/architecture.md shows one).
#pragma once

#include "cli/options.h"

#include "plant/record/channel_map.h"
#include "plant/record/reading_record.h"
#include "plant/store/totals_store.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lornit::plant {
class BusMetrics;
}

namespace lornit::cli {

// One reading as every outlet sees it, made once as it is read.
struct HeldReading {
    plant::ReadingRecord record;
    std::string json;                            // plant::RecordJson(record)
    std::vector<std::string> events;             // its lamp events, as JSON
    std::vector<plant::StoredMessage> messages;  // for the broker; with a store, kept with the round
};

// What outlets are made from. It outlives them.
struct RunSetup {
    const Options& options;
    const plant::LineInfo& line;
    const std::vector<std::uint8_t>& addresses;  // the devices polled, in polling order
    const plant::ChannelMap& channels;           // empty without --channels
    bool mapped;                                 // --channels given
    plant::BusMetrics& metrics;                  // fed by the run; served or written by an outlet
};

// How the run ends: its summary's parts, in order, and its exit code.
struct RunEnd {
    QStringList parts;
    int exit = kExitOk;
};

// Every hook but reading() is optional. All are called on the polling
// thread, in the order of the list.
class Outlet {
public:
    virtual ~Outlet() = default;

    // Once every outlet is made and the store (null without --store) is
    // open, before the first round.
    virtual void started(plant::TotalsStore* store) { (void)store; }
    // A reading as it is read, before the store takes it: what the store
    // must keep with it is added here (the broker's messages).
    virtual void prepare(HeldReading& reading) { (void)reading; }
    // Before each commit: what the outlet is done with that the store kept.
    virtual void committing(plant::TotalsStore& store) { (void)store; }
    // The round's transaction is committed.
    virtual void committed() {}
    // A reading that may leave: with a store, once its round is committed.
    virtual void reading(const HeldReading& reading) = 0;
    // After every round, committed or not.
    virtual void roundEnded(plant::SteadyClock::duration took) { (void)took; }
    // True once the outlet cannot go on (the failure is said): the run stops.
    virtual bool failed() { return false; }
    // The end of the run: its part of the summary, and its exit code.
    virtual void finish(RunEnd& end) { (void)end; }
};

using Outlets = std::vector<std::unique_ptr<Outlet>>;

}  // namespace lornit::cli
