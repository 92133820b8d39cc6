// lornit-sim's request log: every request on the line once, in the order it
// came, with its frame and what became of it; taking the log empties it.
#include "simulator/request_log.h"
#include "tests/support/frames.h"

#include "simulator/device_bus.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace frames = lornit::test::frames;

using namespace lornit::sim;

namespace {

// Builds one DeviceModel per address, in the order given, each set through update to answer at its
// address; the vector owns the models, which is why Send and TakeRequestLog take it by reference.
std::vector<std::unique_ptr<DeviceModel>> Bus(std::vector<std::uint8_t> addresses) {
    std::vector<std::unique_ptr<DeviceModel>> devices;
    for (const std::uint8_t a : addresses) {
        devices.push_back(std::make_unique<DeviceModel>());
        devices.back()->update([a](DeviceState& s) { s.address = a; });
    }
    return devices;
}

// Hands the same frame to every device, as a shared line would, so each device logs it and decides
// for itself whether it is addressed.
void Send(const std::vector<std::unique_ptr<DeviceModel>>& devices, const frames::Bytes& request) {
    for (const auto& d : devices) {
        d->receive(request.data(), request.size());
    }
}

TEST(RequestLog, EachRequestOnceInOrderWithItsFrameAndOutcome) {
    const auto devices = Bus({1, 5});
    // devices[1] has address 5; the silent fault on any request makes its id request show as not
    // answered.
    devices[1]->setFault(RequestKind::Any, faults::silent());
    Send(devices, frames::idRequest(5));
    Send(devices, frames::memoryRequest(1, 0x0400, 64));
    Send(devices, frames::versionRequest(9));
    EXPECT_EQ(TakeRequestLog(devices, true),
              (std::vector<std::string>{
                  "55 05 FA 00 00 00 AB -> device id @5, not answered",
                  "55 01 FE 0F 01 03 04 00 40 54 -> memory read @1, answered",
                  "55 09 F6 00 01 00 AA -> software version (other address, ignored)",
              }));
    // The first take emptied every device's log, so a second take returns nothing.
    EXPECT_TRUE(TakeRequestLog(devices, true).empty()) << "taken once";

    Send(devices, frames::idRequest(1));
    // Passing false gives no descriptions, yet still clears each device's requests.
    EXPECT_TRUE(TakeRequestLog(devices, false).empty()) << "not described";
    EXPECT_TRUE(devices[0]->requests().empty() && devices[1]->requests().empty()) << "but taken all the same";
}

// With one device on the line its description leaves out the "@address" part.
TEST(RequestLog, ADeviceAloneNamesNoAddress) {
    const auto devices = Bus({1});
    Send(devices, frames::registerRequest(1, 0x22, 4));
    EXPECT_EQ(TakeRequestLog(devices, true),
              (std::vector<std::string>{"55 01 FE 0C 01 02 22 04 76 -> register read, answered"}));
}

}  // namespace
