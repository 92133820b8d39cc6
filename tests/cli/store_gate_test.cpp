// The store's gate between a bus run and its outlets, in-process with a
// real store: what an outlet hears, in which order, and that without a
// commit it hears nothing of the round.
#include "cli/outlets/store_gate.h"

#include "plant/metrics/bus_metrics.h"
#include "plant/record/device_tracker.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "tests/support/small_disk.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace lornit::cli;
using lornit::Reading;
namespace plant = lornit::plant;

namespace {

// Writes down every hook, and has the store keep one message per reading
// (as the broker's outlet does).
class Recorder final : public Outlet {
public:
    explicit Recorder(std::vector<std::string>& log) : log_(log) {}
    // The two texts let the tests see whether the gate handed the outlet a store or a null
    // pointer.
    void started(plant::TotalsStore* store) override { log_.push_back(store ? "started with store" : "started"); }
    void prepare(HeldReading& held) override {
        // Each reading gets one message whose key starts at 0. With no store, the tests expect it
        // still to be 0 when the reading leaves. With a store, they expect the key the store kept
        // it under. `payload` sets the message size in bytes.
        held.messages.push_back({0, "t", std::string(payload, 'p'), true});
        log_.push_back("prepare " + std::to_string(held.record.seq));
    }
    void committing(plant::TotalsStore&) override { log_.push_back("committing"); }
    void committed() override { log_.push_back("committed"); }
    void reading(const HeldReading& held) override {
        log_.push_back("reading " + std::to_string(held.record.seq));
        // `at(0)` throws if `prepare` added no message, so this relies on `prepare` having run for
        // the same reading first.
        keys.push_back(held.messages.at(0).key);
    }
    std::vector<std::uint64_t> keys;
    std::size_t payload = 1;

private:
    std::vector<std::string>& log_;
};

struct GateRun {
    // `metrics` and `tracker` are built from `line`. That works only because `line` is declared
    // above them: members are initialised in declaration order, not in the order of this list.
    explicit GateRun(const QString& store) : metrics(line, "test", {}), tracker(line) {
        options.store = store;
        options.intervalMs = 1000;
        auto outlet = std::make_unique<Recorder>(log);
        recorder = outlet.get();
        outlets.push_back(std::move(outlet));
    }

    // Each call moves both clocks on by one second and gives the tracker a reading for address 1
    // with all three parts marked read. The tracker numbers these readings 1, 2, 3 and so on,
    // which gives the `prepare N`/`reading N` lines the tests expect.
    HeldReading read(std::uint32_t count) {
        Reading r;
        r.countsRead = r.statusRead = r.limitsRead = true;
        r.counts[0] = count;
        std::vector<plant::LampEvent> events;
        at += std::chrono::seconds(1);
        return {tracker.add(1, r, plant::SteadyClock::time_point{} + at, plant::WallClock::time_point{} + at, events),
                "{}", {}, {}};
    }

    Options options;
    plant::LineInfo line{"hall", "/dev/x", 9600};
    std::vector<std::uint8_t> addresses{1};
    plant::ChannelMap channels;
    plant::BusMetrics metrics;
    plant::DeviceTracker tracker;
    std::chrono::seconds at{1'800'000'000};
    std::vector<std::string> log;
    Recorder* recorder = nullptr;
    Outlets outlets;
};

RunSetup SetupOf(GateRun& run) {
    return {run.options, run.line, run.addresses, run.channels, false, run.metrics};
}

}  // namespace

TEST(StoreGate, WithoutAStoreEachReadingLeavesAsItIsRead) {
    // An empty store path means the gate runs without a store.
    GateRun run({});
    const RunSetup setup = SetupOf(run);
    StoreGate gate(setup, run.outlets);
    ASSERT_TRUE(gate.open(run.tracker));
    gate.take(run.read(10));
    // With no store, ending a round adds nothing to the log: no `committing` or `committed` hook.
    gate.roundRead();
    gate.take(run.read(11));
    EXPECT_EQ(run.log, (std::vector<std::string>{"started", "prepare 1", "reading 1", "prepare 2", "reading 2"}));
    EXPECT_EQ(run.recorder->keys, (std::vector<std::uint64_t>{0, 0}));
}

TEST(StoreGate, WithAStoreARoundLeavesOnlyOnceCommittedWithItsMessagesKeys) {
    QTemporaryDir dir;
    GateRun run(dir.filePath(QStringLiteral("s.db")));
    const RunSetup setup = SetupOf(run);
    StoreGate gate(setup, run.outlets);
    ASSERT_TRUE(gate.open(run.tracker));
    gate.take(run.read(10));
    gate.take(run.read(11));
    EXPECT_EQ(run.log, (std::vector<std::string>{"started with store", "prepare 1", "prepare 2"}))
        << "nothing leaves while the round is read";
    gate.roundRead();
    EXPECT_EQ(run.log, (std::vector<std::string>{"started with store", "prepare 1", "prepare 2", "committing",
                                                 "committed", "reading 1", "reading 2"}));
    ASSERT_EQ(run.recorder->keys.size(), 2u);
    EXPECT_GT(run.recorder->keys[0], 0u) << "sent under the key the store keeps it by";
    EXPECT_GT(run.recorder->keys[1], run.recorder->keys[0]);
    // `finish` brings one more `committing` hook after the last round's readings have left.
    gate.finish();
    EXPECT_EQ(run.log.back(), "committing") << "what the outlets are done with is told the store at the end";
    EXPECT_FALSE(gate.lost());
}

TEST(StoreGate, ARoundTheStoreCannotCommitNeverLeaves) {
    // The disk holds 256 KiB; the test is skipped where it cannot be mounted.
    lornit::test::SmallDisk disk(256 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    GateRun run(disk.path("s.db"));
    // At 3000 bytes per message, each round needs fresh pages, so the full disk stops a commit
    // within a few rounds.
    run.recorder->payload = 3000;
    const RunSetup setup = SetupOf(run);
    StoreGate gate(setup, run.outlets);
    ASSERT_TRUE(gate.open(run.tracker));
    // The disk is filled only after `open` has succeeded, so it is the commits of later rounds
    // that hit the full disk, not the store's opening.
    ASSERT_TRUE(disk.fill());
    // The log may have room for a round or two on its last page.
    std::uint32_t seq = 0;
    // The cap of 50 rounds ends the loop even if the store is never lost; the `ASSERT_TRUE` after
    // the loop then fails.
    while (!gate.lost() && seq < 50) {
        gate.take(run.read(10 + seq));
        ++seq;
        gate.roundRead();
    }
    ASSERT_TRUE(gate.lost());
    // `seq` counts the readings taken, and the tracker numbers them from 1. So if the third round
    // is lost, `seq` is 3 and the log ends with `prepare 3` and `committing`.
    const std::string last = std::to_string(seq);
    EXPECT_EQ(std::vector<std::string>(run.log.end() - 2, run.log.end()),
              (std::vector<std::string>{"prepare " + last, "committing"}))
        << "the round that could not be committed went nowhere";
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "reading " + last), 0);
    const std::size_t heard = run.log.size();
    gate.finish();
    EXPECT_EQ(run.log.size(), heard) << "a lost store is not written again at the end";
}
