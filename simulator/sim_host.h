// Serves a DeviceModel on a pseudo-terminal from a background thread, with
// the timing of a real line: a reply starts only after the request's own
// wire time plus the device's turnaround, and each byte takes 10 bit times.
// Point the link at path() (Tmod07::SetPortMap) and talk to it.
#pragma once

#include "device_model.h"
#include "pty.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
};

class SimHost {
public:
    explicit SimHost(HostOptions options = {});  // starts serving at once
    ~SimHost();                                  // stops and joins
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    DeviceModel& device() { return device_; }
    // Another device on the same line, answering at its own address (set it
    // with update()). Every device hears every request; the one whose
    // address it carries answers. Call before requests arrive.
    DeviceModel& addDevice();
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
    std::vector<DeviceModel::Answer> receiveAll(const std::uint8_t* data, std::size_t count, bool idle);

    HostOptions options_;
    DeviceModel device_;
    std::deque<DeviceModel> others_;  // a deque: references stay valid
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
