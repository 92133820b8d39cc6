// Continuous reading through every way the device can misbehave, many cycles
// in a row: the cycle always ends, closes its port, stays silent, shows only
// what was read, and recovers the moment the device answers again.
#include "tests/window/cycle_fixture.h"

#include <QFile>

#include <string>
#include <utility>
#include <vector>

using namespace cycletest;
using namespace lornit::sim;

namespace {

long residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return 0;
}

class FaultsSurvived : public VirtualCycleTest {};

TEST_F(FaultsSurvived, EveryFaultKindOnEveryContinuousRequest) {
    struct Kind {
        const char* name;
        Fault fault;
        bool fails;  // the request fails on every attempt
    };
    const std::vector<Kind> kinds = {
        {"silent", faults::silent(), true},
        {"wrong checksum", faults::wrongChecksum(), true},
        {"wrong complement", faults::wrongComplement(), true},
        {"length above 96", faults::lengthAbove96(200), true},
        {"two data bytes", faults::dataCount(2), false},
        {"cut after 5", faults::cutAfter(5), true},
        {"gap of 200 ms", faults::gap(3, 200), true},
        {"junk before", faults::junkBefore(40), false},
        {"endless junk", faults::endlessJunk(4096), true},
        {"trailing bytes", faults::trailing({0x55, 0xAA, 0x00}), false},
    };
    const std::vector<std::pair<const char*, Match>> requests = {
        {"counts", Match(RequestKind::ReadMemory, 0x0400)},
        {"0x0600", Match(RequestKind::ReadMemory, 0x0600)},
        {"status", Match(RequestKind::ReadRegisters)},
        {"limits", Match(RequestKind::ReadMemory, 0x0500)},
    };
    constexpr int kCyclesEach = 5;

    SetDevice(1000, {0x01, 0, 0, 0}, {1, 0, 0, 0});
    Tick();  // warm up: first paints, first allocations
    const long before = residentKiB();

    int cycles = 0;
    for (const Kind& kind : kinds) {
        const char* kindName = kind.name;
        for (const auto& [requestName, match] : requests) {
            Forget();
            device().setFault(match, kind.fault);
            for (int i = 0; i < kCyclesEach; ++i) {
                Tick();
                ++cycles;
                ASSERT_EQ(vlink.link->PortOpen, 0) << kindName << " on " << requestName;
            }
            EXPECT_TRUE(probe->boxes.empty()) << kindName << " on " << requestName;
            EXPECT_EQ(device().requestCount(match), kCyclesEach * (kind.fails ? 5 : 1))
                << kindName << " on " << requestName;
        }
    }
    EXPECT_EQ(cycles, 200);

    // The device answers again: the very next cycle shows everything.
    Forget();
    SetDevice(5000, {0x00, 0x80, 0x01, 0x00}, {0, 0, 0xFF, 0});
    Tick();
    const View v = Snapshot(*form);
    EXPECT_EQ(v.counts[0], QStringLiteral("5001"));
    EXPECT_EQ(v.counts[15], QStringLiteral("5016"));
    EXPECT_EQ(v.lamps, LampsOn({16, 17, 35}));
    EXPECT_EQ(RequestTrail(device()), (std::vector<std::string>{"0400", "0600", "22", "0500"}));

    // 200 cycles with every failure path taken must not grow the process:
    // a leak of even one frame-sized buffer per exchange would show here.
    const long growth = residentKiB() - before;
    RecordProperty("rss_growth_kib", static_cast<int>(growth));
    // Under valgrind (which checks leaks itself) the process size means nothing.
    if (!qEnvironmentVariable("LD_PRELOAD").contains(QStringLiteral("vgpreload"))) {
        EXPECT_LT(growth, 2048) << "resident memory grew by " << growth << " KiB";
    }
}

}  // namespace
