// Reads every device of one line in turn, round after round. One round
// opens the port once, runs the continuous cycle for each address and
// closes the port; a device that fails costs its own retries and the round
// goes on with the next one.
#pragma once

#include "device_link/read_cycle.h"
#include "plant/record/device_tracker.h"

#include <chrono>
#include <functional>
#include <vector>

namespace lornit::plant {

// One device's raw outcome within a round.
struct DeviceOutcome {
    std::uint8_t address = 0;
    Reading reading;
    WallClock::time_point at;             // when its cycle began
    SteadyClock::time_point countsAt;     // when its counts arrived
};

// The line as a round uses it. The functions let a program put its own
// marks around the requests (the frame trace of lornit-read).
struct BusLine {
    std::function<std::int32_t()> open;  // the link's code; kErrOk when open
    // One cycle of `kind` at `address`.
    std::function<std::int32_t(std::uint8_t address, CycleKind kind, ReadingSink& sink)> read;
    std::function<void()> close;

    // The link itself, with no marks.
    static BusLine Direct(Tmod07& link, std::uint8_t portNumber, std::int32_t baud);
};

class BusPoller {
public:
    BusPoller(BusLine line, std::vector<std::uint8_t> addresses)
        : line_(std::move(line)), addresses_(std::move(addresses)) {}

    // Reads every address once, handing each outcome on as soon as it is
    // read. `stop` is asked between devices. When the port cannot be opened
    // every device gets the open failure (code 100), and `opened` hears the
    // open's code either way. `kind` chooses each device's cycle (the
    // continuous one when not given).
    void runRound(const std::function<void(const DeviceOutcome&)>& each,
                  const std::function<bool()>& stop = {},
                  const std::function<CycleKind(std::uint8_t address)>& kind = {},
                  const std::function<void(std::int32_t code)>& opened = {});

    const std::vector<std::uint8_t>& addresses() const { return addresses_; }

private:
    BusLine line_;
    std::vector<std::uint8_t> addresses_;
};

}  // namespace lornit::plant
