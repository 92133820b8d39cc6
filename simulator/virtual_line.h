// A serial line with the simulated device at its far end, in virtual time:
// the same model, faults and line timing as SimHost, but nothing sleeps.
// Hand it to Tmod07 to run the link's retry and timeout logic against the
// device in microseconds instead of seconds.
#pragma once

#include "device_link/serial_line.h"
#include "simulator/device_bus.h"
#include "simulator/device_model.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace lornit::sim {

class VirtualDeviceLine final : public SerialLine {
public:
    // The line paces at the baud rate the link opens it with.
    explicit VirtualDeviceLine(DeviceModel& device, double turnaroundMs = 3.0);
    // A bus: every device hears each request, the one at its address answers.
    explicit VirtualDeviceLine(std::vector<DeviceModel*> devices, double turnaroundMs = 3.0);

    bool open(const std::string& systemName, std::int32_t baud) override;
    void close() override;
    void purge() override;
    void write(const std::uint8_t* data, std::size_t count) override;
    bool readByte(std::uint8_t& out, int budgetMs) override;
    void pause(int ms) override;

    double nowMs() const { return now_; }
    bool openSucceeds = true;

private:
    struct Arrival {
        double at;
        std::uint8_t byte;
        bool uninterrupted;  // a late answer: the next request does not cut it short
    };
    DeviceBus bus_;
    double turnaroundMs_;
    std::int32_t baud_ = 0;
    double now_ = 0;
    double lastWriteEnd_ = -1e9;
    std::deque<Arrival> rx_;
};

}  // namespace lornit::sim
