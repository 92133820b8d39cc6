// Serves a DeviceModel on a pseudo-terminal from a background thread, with
// the timing of a real line: a reply starts only after the request's own
// wire time plus the device's turnaround, and each byte takes 10 bit times.
// Given several addresses it serves a bus: one device per address on the
// same terminal, each with its own values and faults.
// Point the link at path() (Tmod07::SetPortMap) and talk to it.
#pragma once

#include "simulator/device_bus.h"
#include "simulator/device_model.h"
#include "simulator/pty.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lornit::sim {

// How a paced reply is handed to the pseudo-terminal: one write per byte
// when that byte is due (as a UART delivers them), the whole reply in one
// write as soon as its first byte is due, or writes of random sizes, each
// when its last byte is due (as USB adapters hand them on).
enum class Split { Bytes, Whole, Random };

struct HostOptions {
    int baud = 9600;             // pacing speed
    bool pacing = true;          // false: replies go out at once (soak runs)
    double turnaroundMs = 3.0;   // device think time after a request
    Split split = Split::Bytes;
    int randomSplitMax = 16;     // largest write with Split::Random
    double corruptionRate = 0;   // chance per sent byte that one bit flips
    std::uint32_t seed = 1;      // for random splits and corruption
    // One device per address, in this order. Empty: a single device at the
    // model's default address (which the test may change).
    std::vector<std::uint8_t> addresses{};
};

class SimHost {
public:
    explicit SimHost(HostOptions options = {});  // starts serving at once
    ~SimHost();                                  // stops and joins
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    // The first device (the only one unless addresses were given).
    DeviceModel& device() { return *devices_.front(); }
    // The device created for `address`; throws std::out_of_range if none was.
    DeviceModel& device(std::uint8_t address);
    const std::vector<std::unique_ptr<DeviceModel>>& devices() const { return devices_; }
    const std::string& path() const { return pty_.slavePath(); }
    const HostOptions& options() const { return options_; }

    // The device vanishes: the master side is closed (mid-reply if one is
    // going out). Returns once it is closed.
    void closeMaster();
    void stop();

    // Bytes written to the line so far (replies, junk, trailing).
    std::uint64_t bytesSent() const { return bytesSent_.load(); }

private:
    void run();
    void wake();

    HostOptions options_;
    std::vector<std::unique_ptr<DeviceModel>> devices_;
    DeviceBus bus_;
    PtyPair pty_;
    int wakeRead_ = -1;   // a pipe that interrupts the thread's wait
    int wakeWrite_ = -1;
    std::atomic<std::uint64_t> bytesSent_{0};

    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopRequested_ = false;
    bool closeRequested_ = false;
    bool masterClosed_ = false;

    std::thread thread_;
};

}  // namespace lornit::sim
