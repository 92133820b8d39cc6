// Several devices on one line: the link against a bus in virtual time, where each device answers only at its
// own address and a silenced one leaves the others alone.
#include "device_link/Umod07.h"
#include "simulator/device_model.h"
#include "simulator/virtual_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace lornit::sim;

namespace {

// Three devices at 1, 5 and 7 on one virtual line, each with its own values.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::uint8_t addresses[] = {1, 5, 7};
        for (std::size_t i = 0; i < 3; ++i) {
            devices[i].update([&](DeviceState& s) {
                s.address = addresses[i];
                s.idText = "dev" + std::to_string(addresses[i]);
                s.counts[0] = 1000u * addresses[i];
                s.status = {addresses[i], 0, 0, 0};
            });
        }
        auto line = std::make_unique<VirtualDeviceLine>(
            std::vector<DeviceModel*>{&devices[0], &devices[1], &devices[2]});
        vline = line.get();
        link = std::make_unique<Tmod07>(std::move(line));
        link->Init();
        link->SetPortMap({{1, "virtual"}});
        link->OpenPort(1, 9600);
        ASSERT_EQ(link->ErrorCode, 0);
    }

    // The device's id, or "<code N>" when the link failed.
    std::string id(std::uint8_t address) {
        std::string text;
        link->ReadDeviceId(address, text);
        return link->ErrorCode == 0 ? text : "<code " + std::to_string(link->ErrorCode) + ">";
    }
    std::uint32_t firstCount(std::uint8_t address) {
        TReplyData buf{};
        link->ReadMemory(address, 0x0400, buf, 4);
        EXPECT_EQ(link->ErrorCode, 0) << "address " << int(address);
        return (std::uint32_t{buf[0]} << 24) | (std::uint32_t{buf[1]} << 16) | (std::uint32_t{buf[2]} << 8) | buf[3];
    }

    DeviceModel devices[3];
    VirtualDeviceLine* vline = nullptr;
    std::unique_ptr<Tmod07> link;
};

}  // namespace

TEST_F(BusTest, EachDeviceAnswersAtItsOwnAddressWithItsOwnValues) {
    EXPECT_EQ(id(1), "dev1");
    EXPECT_EQ(id(5), "dev5");
    EXPECT_EQ(id(7), "dev7");
    EXPECT_EQ(firstCount(1), 1000u);
    EXPECT_EQ(firstCount(5), 5000u);
    EXPECT_EQ(firstCount(7), 7000u);
    TReplyData status{};
    link->ReadRegisters(5, 0x22, status, 4);
    EXPECT_EQ(status[0], 5);

    // Every device heard every request; each answered only its own.
    for (DeviceModel& d : devices) {
        EXPECT_EQ(d.requests().size(), 7u);
        EXPECT_EQ(d.requestCount(), d.state().address == 5 ? 3 : 2);
    }
}

TEST_F(BusTest, AnAddressNobodyHasGetsSilence) {
    for (const int address : {0, 2, 6, 8, 128}) {
        EXPECT_EQ(id(static_cast<std::uint8_t>(address)), "<code 2>") << address;
    }
    for (DeviceModel& d : devices) {
        EXPECT_EQ(d.requestCount(), 0);
    }
}

TEST_F(BusTest, OneSilencedDeviceLeavesTheOthersAnswering) {
    devices[1].setFault(RequestKind::Any, faults::silent());
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(id(1), "dev1");
        EXPECT_EQ(id(5), "<code 2>");
        EXPECT_EQ(id(7), "dev7");
    }
    EXPECT_EQ(devices[1].requestCount(), 15) << "five attempts per round";
    EXPECT_EQ(devices[0].requestCount(), 3) << "one attempt per round";

    devices[1].clearFaults();
    EXPECT_EQ(id(5), "dev5") << "back once the fault is gone";
}
