// The real link (QSerialPort backend) with COM1 mapped to a simulated device
// served on a pseudo-terminal.
#pragma once

#include "device_link/Umod07.h"
#include "simulator/sim_host.h"
#include "tests/support/cpu_clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace lornit::test {

struct PtyRig {
    explicit PtyRig(lornit::sim::HostOptions options = {}) : host(options) {
        link.Init();
        link.SetPortMap({{1, host.path()}});
    }
    lornit::sim::DeviceModel& dev() { return host.device(); }
    void open() {
        link.OpenPort(1, host.options().baud);
        ASSERT_EQ(link.ErrorCode, 0) << "cannot open " << host.path();
    }

    lornit::sim::SimHost host;
    Tmod07 link;
};

inline double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace lornit::test
