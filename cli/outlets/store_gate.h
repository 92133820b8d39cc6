// The one place where a reading may leave. Without --store each reading
// goes to the outlets as soon as it is read. With one, a round's readings
// (and the broker's messages made from them) are written in one
// transaction and held until it is committed; when it fails they are
// dropped and the run stops. So nothing goes out that a restart would not
// know of, and no sequence number is shown twice or never stored.
#pragma once

#include "cli/outlets/outlet.h"

#include "plant/record/device_tracker.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace lornit::cli {

class StoreGate {
public:
    StoreGate(const RunSetup& setup, Outlets& outlets) : setup_(setup), outlets_(outlets) {}

    // Opens --store, if given, with the series of the line's devices
    // handed to `tracker`, then tells every outlet the run starts. False
    // (the reason said) when the store cannot be used.
    bool open(plant::DeviceTracker& tracker);

    // A reading of the round being read.
    void take(HeldReading reading);
    // The round is read: with a store, its commit, then its readings.
    void roundRead();
    // After the outlets' finish: what they are done with need not wait for
    // the next run.
    void finish();

    // The store could not be written: the run stops and ends with status 3.
    bool lost() const { return lost_; }

private:
    void release(const HeldReading& reading);
    bool commit();

    const RunSetup& setup_;
    Outlets& outlets_;
    std::unique_ptr<plant::TotalsStore> store_;
    std::vector<HeldReading> held_;
    bool lost_ = false;
    bool clockSaid_ = false;
};

}  // namespace lornit::cli
