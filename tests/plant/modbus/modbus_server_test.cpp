// The Modbus server in-process, with limits small enough to reach: a
// connection beyond the limit lets the one idle the longest go, an idle
// connection is closed, and unit 0 is the device at bus address 0.
#include "tests/support/modbus_client.h"

#include "plant/modbus/modbus_server.h"

#include <gtest/gtest.h>

#include <memory>

using lornit::plant::ModbusServer;
using lornit::plant::ReadingRecord;
using planttest::RawClient;
using namespace std::chrono_literals;

namespace {

ReadingRecord Record(std::uint8_t address) {
    ReadingRecord r;
    r.address = address;
    r.seq = 1;
    r.at = lornit::plant::WallClock::now();
    r.reading.countsRead = r.reading.statusRead = r.reading.limitsRead = true;
    r.reading.counts[0] = 1000u + address;
    return r;
}

std::unique_ptr<ModbusServer> Serve(ModbusServer::Limits limits) {
    std::string error;
    auto server = ModbusServer::Start("127.0.0.1", 0, error, limits);
    EXPECT_TRUE(server) << error;
    return server;
}

}  // namespace

TEST(ModbusServer, ANewConnectionBeyondTheLimitLetsTheOneIdleTheLongestGo) {
    const auto server = Serve({.connections = 2});
    ASSERT_TRUE(server);
    server->reading(Record(4));
    RawClient first(server->port());
    RawClient second(server->port());
    ASSERT_TRUE(first.registers(4, 0, 2));
    ASSERT_TRUE(second.registers(4, 0, 2));
    RawClient third(server->port());
    const auto r = third.registers(4, 0, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[1], 1004);
    EXPECT_TRUE(first.closedByServer()) << "idle the longest";
    EXPECT_TRUE(second.registers(4, 0, 2)) << "used after the first";
}

TEST(ModbusServer, AnIdleConnectionIsClosed) {
    const auto server = Serve({.connections = 4, .idle = 300ms});
    ASSERT_TRUE(server);
    server->reading(Record(4));
    RawClient silent(server->port());
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.closedByServer(10'000));
    RawClient asked(server->port());
    ASSERT_TRUE(asked.registers(4, 0, 2));
    EXPECT_TRUE(asked.closedByServer(10'000)) << "idle after its request";
}

TEST(ModbusServer, UnitZeroIsTheDeviceAtAddressZero) {
    const auto server = Serve({});
    ASSERT_TRUE(server);
    RawClient client(server->port());
    const auto none = client.ask(0, 4, 0, 2);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (std::vector<std::uint8_t>{0x84, 0x0B})) << "no device at 0 yet";
    server->reading(Record(0));
    const auto r = client.registers(0, 0, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[1], 1000);
}
