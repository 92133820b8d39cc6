// A round over several devices on one line, in virtual time: each device is
// asked in turn, a silent one costs its own retries, and the round goes on.
#include "plant/record/bus_poller.h"
#include "simulator/device_bus.h"
#include "simulator/device_model.h"
#include "tests/support/fake_line.h"

#include <gtest/gtest.h>

#include <deque>

using lornit::plant::BusPoller;
using lornit::plant::DeviceOutcome;
using lornit::sim::DeviceModel;
using lornit::sim::DeviceState;
using lornit::sim::Match;
using lornit::sim::RequestKind;
using lornit::test::FakeLine;
namespace faults = lornit::sim::faults;

namespace {

// Several simulated devices behind one scripted line: every request reaches
// all of them; the one at its address answers 3 ms after the request.
struct Bus {
    std::deque<DeviceModel> devices;
    FakeLine* line = nullptr;
    std::unique_ptr<Tmod07> link;

    explicit Bus(std::initializer_list<std::uint8_t> addresses) {
        for (const std::uint8_t a : addresses) {
            devices.emplace_back().update([&](DeviceState& s) {
                s.address = a;
                for (std::size_t c = 0; c < 16; ++c) {
                    s.counts[c] = a * 1000u + static_cast<std::uint32_t>(c);
                }
                s.status[0] = a;  // break lamps spell the address
            });
        }
        auto fake = std::make_unique<FakeLine>();
        line = fake.get();
        std::vector<DeviceModel*> models;
        for (DeviceModel& d : devices) {
            models.push_back(&d);
        }
        line->onWrite = [bus = std::make_shared<lornit::sim::DeviceBus>(models)](
                            FakeLine& l, const std::vector<std::uint8_t>& frame, int) {
            for (const auto& answer : bus->receive(frame.data(), frame.size())) {
                if (answer.reply) {
                    l.arrive(answer.reply->bytes, 3);
                }
            }
        };
        link = std::make_unique<Tmod07>(std::move(fake));
        link->Init();
        link->SetPortMap({{1, "bus"}});
    }
};

TEST(BusPoller, EveryDeviceInTurnASilentOneCostsOnlyItsOwnRetries) {
    Bus bus{1, 5, 7};
    bus.devices[1].setFault(Match{RequestKind::ReadMemory}, faults::silent());
    BusPoller poller(lornit::plant::BusLine::Direct(*bus.link, 1, 19200), {1, 5, 7});

    std::vector<DeviceOutcome> seen;
    std::vector<double> doneAt;
    poller.runRound([&](const DeviceOutcome& o) {
        seen.push_back(o);
        doneAt.push_back(bus.line->now);
    });

    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const std::uint8_t a = std::array<std::uint8_t, 3>{1, 5, 7}[i];
        EXPECT_EQ(seen[i].address, a);
        if (a == 5) {
            EXPECT_EQ(seen[i].reading.result, kErrNoReply);
            EXPECT_FALSE(seen[i].reading.countsRead);
            continue;
        }
        EXPECT_EQ(seen[i].reading.result, kErrOk);
        EXPECT_EQ(seen[i].reading.counts[15], a * 1000u + 15);
        EXPECT_EQ(seen[i].reading.breaks[0], (a & 1) != 0);
        EXPECT_EQ(seen[i].reading.breaks[2], (a & 4) != 0);
        EXPECT_TRUE(seen[i].reading.limitsRead);
    }
    // One open and one close for the whole round.
    EXPECT_EQ(bus.line->count(FakeLine::Op::Open), 1);
    EXPECT_EQ(bus.line->count(FakeLine::Op::Close), 1);
    // The silent device took its five attempts (4 pauses of 200 ms and the
    // reply budgets); the device after it took as long as the first.
    const double first = doneAt[0];
    const double silent = doneAt[1] - doneAt[0];
    const double last = doneAt[2] - doneAt[1];
    EXPECT_GT(silent, 4 * 200.0);
    EXPECT_LT(silent, 1500.0);
    EXPECT_NEAR(last, first, 0.5);
    EXPECT_EQ(bus.devices[2].requestCount(), 4);  // counts, 0x0600, status, limits
}

TEST(BusPoller, PortThatDoesNotOpenFailsEveryDeviceOfTheRound) {
    Bus bus{1, 2};
    bus.line->openSucceeds = false;
    BusPoller poller(lornit::plant::BusLine::Direct(*bus.link, 1, 9600), {1, 2});
    std::vector<std::int32_t> results;
    poller.runRound([&](const DeviceOutcome& o) { results.push_back(o.reading.result); });
    EXPECT_EQ(results, (std::vector<std::int32_t>{kErrPortOpen, kErrPortOpen}));
    EXPECT_EQ(bus.line->count(FakeLine::Op::Write), 0);

    // Stopping between devices.
    bus.line->openSucceeds = true;
    int n = 0;
    poller.runRound([&](const DeviceOutcome&) { ++n; }, [&] { return n == 1; });
    EXPECT_EQ(n, 1);
    EXPECT_EQ(bus.line->count(FakeLine::Op::Close), 1);
}

}  // namespace
