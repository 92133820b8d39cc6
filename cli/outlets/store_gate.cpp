#include "cli/outlets/store_gate.h"

#include "cli/output.h"
#include "cli/store_files.h"

#include <cstdlib>

namespace lornit::cli {

namespace {

// A wall clock that jumps against the steady clock by more than this is
// said, once.
constexpr std::int64_t kClockJumpMs = 60'000;

}  // namespace

bool StoreGate::open(plant::DeviceTracker& tracker) {
    const Options& options = setup_.options;
    if (!options.store.isEmpty()) {
        store_ = OpenStore(options, plant::TotalsStore::Mode::Write, &tracker);
        if (!store_) {
            return false;
        }
        // Readings further apart than two intervals and a margin left a gap.
        store_->setCoverGap(std::chrono::milliseconds(2 * *options.intervalMs + 10'000));
    }
    for (const auto& outlet : outlets_) {
        outlet->started(store_.get());
    }
    return true;
}

void StoreGate::take(HeldReading reading) {
    for (const auto& outlet : outlets_) {
        outlet->prepare(reading);
    }
    if (!store_) {
        release(reading);
        return;
    }
    store_->add(reading.record);
    for (const plant::StoredMessage& m : reading.messages) {
        store_->addMessage(setup_.line.name, m);
    }
    held_.push_back(std::move(reading));
}

void StoreGate::roundRead() {
    if (!store_) {
        return;
    }
    // The round is one transaction: one sync of the log per round.
    std::vector<HeldReading> round = std::move(held_);
    held_.clear();
    if (!commit()) {
        return;
    }
    for (const auto& outlet : outlets_) {
        outlet->committed();
    }
    // Sent with the keys they are kept under, in their order.
    const std::vector<plant::StoredMessage>& kept = store_->committedMessages();
    std::size_t next = 0;
    for (HeldReading& reading : round) {
        for (plant::StoredMessage& m : reading.messages) {
            if (next < kept.size()) {
                m = kept[next++];
            }
        }
        release(reading);
    }
    if (!clockSaid_ && std::abs(store_->clockDriftMs()) > kClockJumpMs) {
        clockSaid_ = true;
        const std::int64_t s = store_->clockDriftMs() / 1000;
        Print(QStringLiteral("lornit-read: the wall clock has moved %1 s %2 against the steady clock since this run "
                             "began; readings keep the wall clock's time, and the store deletes no quarter by it "
                             "(said once)\n")
                  .arg(std::abs(s))
                  .arg(s > 0 ? QStringLiteral("ahead") : QStringLiteral("back")),
              stderr);
    }
}

void StoreGate::finish() {
    if (store_ && !lost_) {
        commit();
    }
}

void StoreGate::release(const HeldReading& reading) {
    for (const auto& outlet : outlets_) {
        outlet->reading(reading);
    }
}

bool StoreGate::commit() {
    for (const auto& outlet : outlets_) {
        outlet->committing(*store_);
    }
    lost_ = !CommitStore(*store_, setup_.options);
    return !lost_;
}

}  // namespace lornit::cli
