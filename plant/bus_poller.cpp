/*
 * Runs one polling round over the configured addresses on a single port opening. Each device is
 * read through a collector that notes when its counts arrived, and each outcome is passed to
 * `each`. `stop` is checked before every device, so a round ends between devices rather than
 * during a read.
 */
#include "bus_poller.h"

namespace lornit::plant {

namespace {

// Notes when the counts came, the base of the device's rates.
class TimedCollector final : public ReadingCollector {
public:
    // Left at the clock's default (its epoch) when a reading delivers no counts.
    SteadyClock::time_point countsAt;
    void counts(const std::array<std::uint32_t, kChannels>& values) override {
        countsAt = SteadyClock::now();
        ReadingCollector::counts(values);
    }
};

}  // namespace

void BusPoller::runRound(const std::function<void(const DeviceOutcome&)>& each,
                         const std::function<bool()>& stop) {
    link_.OpenPort(portNumber_, baud_);
    const bool open = link_.ErrorCode == kErrOk;
    // Kept so that every address in a round whose port failed to open reports the open's error
    // code.
    const std::int32_t openCode = link_.ErrorCode;
    for (const std::uint8_t address : addresses_) {
        if (stop && stop()) {
            break;
        }
        DeviceOutcome outcome;
        outcome.address = address;
        outcome.at = WallClock::now();
        TimedCollector collector;
        if (open) {
            collector.reading.result =
                RunReadRequests(link_, CycleKind::Continuous, [address] { return address; }, collector);
        } else {
            // No request is sent; the device's result is the port's open error.
            collector.reading.result = openCode;
        }
        outcome.reading = collector.reading;
        outcome.countsAt = collector.countsAt;
        each(outcome);
    }
    // Closed only after a successful open.
    if (open) {
        link_.ClosePort();
    }
}

}  // namespace lornit::plant
