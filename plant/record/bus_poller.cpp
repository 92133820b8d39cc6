/*
 * Runs one polling round over a line. It opens the port through the BusLine functions and reads
 * each address into a collector that stamps when its counts arrived. Each outcome is handed on as
 * soon as it is read. BusLine::Direct binds the three functions straight to a link.
 */
#include "plant/record/bus_poller.h"

namespace lornit::plant {

namespace {

// Notes when the counts came, the base of the device's rates.
class TimedCollector final : public ReadingCollector {
public:
    // Steady-clock time of the counts' arrival; it stays default-constructed when a cycle delivers
    // no counts.
    SteadyClock::time_point countsAt;
    void counts(const std::array<std::uint32_t, kChannels>& values) override {
        countsAt = SteadyClock::now();
        ReadingCollector::counts(values);
    }
};

}  // namespace

BusLine BusLine::Direct(Tmod07& link, std::uint8_t portNumber, std::int32_t baud) {
    return {
        [&link, portNumber, baud] {
            link.OpenPort(portNumber, baud);
            return link.ErrorCode;
        },
        [&link](std::uint8_t address, CycleKind kind, ReadingSink& sink) {
            return RunReadRequests(link, kind, [address] { return address; }, sink);
        },
        [&link] { link.ClosePort(); },
    };
}

void BusPoller::runRound(const std::function<void(const DeviceOutcome&)>& each,
                         const std::function<bool()>& stop,
                         const std::function<CycleKind(std::uint8_t address)>& kind,
                         const std::function<void(std::int32_t code)>& opened) {
    const std::int32_t openCode = line_.open();
    if (opened) {
        opened(openCode);
    }
    for (const std::uint8_t address : addresses_) {
        // Asked before each device, so a stop ends the round between cycles, never inside one.
        if (stop && stop()) {
            break;
        }
        DeviceOutcome outcome;
        outcome.address = address;
        outcome.at = WallClock::now();
        TimedCollector collector;
        // When the open failed, no request is made and each device's result is the open's code.
        collector.reading.result = openCode == kErrOk ? line_.read(address, kind ? kind(address) : CycleKind::Continuous, collector) : openCode;
        outcome.reading = collector.reading;
        outcome.countsAt = collector.countsAt;
        each(outcome);
    }
    // The port is closed only after a successful open.
    if (openCode == kErrOk) {
        line_.close();
    }
}

}  // namespace lornit::plant
