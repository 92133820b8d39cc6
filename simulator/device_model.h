// The simulated ЛОРНИТ device: its values, how it reads the request stream,
// what it answers, and a log of every request it saw. Thread-safe: a host
// thread feeds it while a test or the lornit-sim program changes its values
// and faults.
#pragma once

#include "simulator/counts_script.h"
#include "simulator/faults.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lornit::sim {

// Everything the device shows. Texts are 8-bit (Windows-1251) bytes.
struct DeviceState {
    std::uint8_t address = 1;
    std::string idText;
    std::string versionText;
    std::array<std::uint32_t, 16> counts{};     // channel 1 first
    std::array<std::uint8_t, 4> status{};       // break 1-8, break 9-16, short 1-8, short 9-16
    std::array<std::uint8_t, 4> limitSwitches{};
    std::uint8_t byte0600 = 0;

    // The memory image, laid out as protocol.h's block map has it: the
    // counts (big-endian), the limit switches and the spare byte; everything
    // else reads 0.
    std::uint8_t memoryAt(std::uint16_t address) const;
    // The register space: the status block; everything else 0.
    std::uint8_t registerAt(std::uint8_t number) const;
};

// The texts a simulated device shows unless told otherwise, as the device
// stores them (Windows-1251).
std::string defaultIdText();
std::string defaultVersionText();

struct LoggedRequest {
    std::chrono::steady_clock::time_point at;
    std::vector<std::uint8_t> frame;  // the whole request as received
    std::uint8_t address = 0;
    RequestKind kind = RequestKind::Other;
    std::optional<std::uint16_t> start;  // memory start address or first register
    std::optional<std::uint8_t> count;   // bytes asked for (memory and register reads)
    bool forThisDevice = false;
    bool answered = false;               // something was sent back (maybe a faulty reply)
};

// Cuts complete request frames out of a received byte stream: hunts the
// request start byte, drops candidates whose address complement, length or
// checksum is wrong.
class RequestParser {
public:
    // Returns every valid request frame completed by `data`.
    std::vector<std::vector<std::uint8_t>> push(const std::uint8_t* data, std::size_t count);
    // Forgets a half-received frame (the line went idle in the middle of it).
    void reset() { buf_.clear(); }
    bool idle() const { return buf_.empty(); }
    std::size_t rejected() const { return rejected_; }

private:
    std::vector<std::uint8_t> buf_;
    std::size_t rejected_ = 0;
};

class DeviceModel {
public:
    DeviceModel();  // address 1, the default texts, all values 0

    // --- Values
    DeviceState state() const;
    void setState(DeviceState state);
    // Changes the values in one step, under the model's lock.
    void update(const std::function<void(DeviceState&)>& change);

    // --- Faults (see FaultPlan for how attempts are counted)
    void setFault(Match match, Fault fault);                     // every attempt
    void setFaultAt(Match match, int attempt, Fault fault);      // that attempt only
    void setFaultFrom(Match match, int firstAttempt, Fault fault);
    void answerFrom(Match match, int attempt);                   // silent before it
    void clearFaults();                                          // also restarts the counts

    // --- Counting and its truth (counts_script.h)
    // The device counts: the increments are added to its counts (wrapping
    // like its counter) and to the record of what it truly counted.
    void count(const Counts& increments);
    // From now on the counts also grow by `step` at every counts request,
    // before it is answered.
    void countPerRequest(const Counts& step);
    // Events at its own counts requests, numbered from the next one on.
    void setEvents(std::vector<CountsEvent> events);
    // What it counted: one entry per device that was at the address (a
    // Replace event starts the next), the latest last.
    std::vector<DeviceTruth> truth() const;

    // --- The line
    // Takes bytes as they came off the line. For every complete valid request
    // it logs the request and decides the answer: an entry per request, its
    // reply empty when the device stays silent (other address, unknown
    // command, or a silent fault).
    struct Answer {
        std::size_t requestLength = 0;  // for the request's own wire time
        std::optional<Transmission> reply;
    };
    std::vector<Answer> receive(const std::uint8_t* data, std::size_t count);
    // The line was idle long enough that a half-received frame is dropped.
    void lineIdle();

    // --- The request log (every valid request frame, any address). It keeps
    // the latest kLogLimit entries, so a device that runs for days stays small.
    static constexpr std::size_t kLogLimit = 100'000;
    std::vector<LoggedRequest> requests() const;
    // The log's entries, leaving it empty (nothing slips in between).
    std::vector<LoggedRequest> takeRequests();
    // Requests to this device that `match` covers.
    int requestCount(Match match = {}) const;
    void clearRequests();
    // Candidate frames thrown away (bad complement, length or checksum).
    std::size_t rejectedFrames() const;

private:
    std::optional<Transmission> answer(const std::vector<std::uint8_t>& frame);
    // Applies the events of counts request `n` and its counting; returns
    // the events that shape its reply.
    std::vector<const CountsEvent*> countsRequest(int n);
    void countLocked(const Counts& increments);
    void settleWholeReply();

    mutable std::mutex mutex_;
    DeviceState state_;
    FaultPlan plan_;
    RequestParser parser_;
    std::deque<LoggedRequest> log_;

    std::vector<CountsEvent> events_;
    std::optional<Counts> step_;
    int countsRequests_ = 0;
    int idSilence_ = 0;       // identification requests still to leave unanswered
    int versionSilence_ = 0;  // likewise version requests
    int goneFor_ = 0;         // requests of any kind still to leave unanswered
    std::vector<DeviceTruth> truth_{1};
    Increase unsettled_{};       // counted since the last whole counts reply
    bool wholeSeen_ = false;     // the current device has sent one
};

}  // namespace lornit::sim
