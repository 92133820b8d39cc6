// The read cycle every program runs: which device blocks are read, in which
// order, with which buffer clearings, and what their bytes mean. The window,
// lornit-read and the benchmarks all read the device through this unit, so
// the frames on the wire are the same whoever asks.
//
// The cycle only talks to the link and reports to a sink; opening and
// closing the port, and what to show or say about a failure, stay with the
// caller (the window shows a box while the port is still open).
#pragma once

#include "device_link/Umod07.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>

namespace lornit {

inline constexpr int kChannels = 16;
inline constexpr int kLimitSwitches = 4;
// Lamps by number: 1-16 break, 17-32 short circuit (channel 1 first), 33-36
// limit switches 1-4.
inline constexpr int kFirstShortLamp = 17;
inline constexpr int kFirstLimitLamp = 33;
inline constexpr int kLamps = 36;

enum class CycleKind {
    Single,      // identification, version, counts, status, limit switches
    Continuous,  // counts, a spare byte whose value is unused, status, limit switches
};

// One request of a cycle, in the order the cycle makes them.
enum class Request { DeviceId, SoftwareVersion, Counts, Spare, Status, LimitSwitches };

// The request's name and arguments as a frame trace shows it, for example
// "ReadMemory" with its start and count.
const char* RequestName(Request request);

// What a cycle learns, reported as it happens. Every hook is optional.
class ReadingSink {
public:
    virtual ~ReadingSink() = default;
    virtual void requestStarted(Request /*request*/, std::uint8_t /*address*/) {}
    // `code` is the link's ErrorCode after the request.
    virtual void requestEnded(Request /*request*/, std::int32_t /*code*/) {}
    // Decoded from Windows-1251 up to the first 0 byte; empty when the
    // request failed.
    virtual void deviceId(const QString& /*text*/) {}
    virtual void softwareVersion(const QString& /*text*/) {}
    virtual void counts(const std::array<std::uint32_t, kChannels>& /*counts*/) {}
    // How many data bytes the reply to a data request (counts, the spare
    // byte, status, limit switches) carried, as its length byte says, and
    // how many were asked for; before the block's values are reported. The
    // bytes a short reply did not deliver read as zero in those values.
    virtual void replyLength(Request /*request*/, int /*delivered*/, int /*asked*/) {}
    // Lamp `number` (1..36) is on (red) or off (grey). Channel lamps come in
    // the order 1, 9, 17, 25, 2, 10, ... 32, then the limit switches 33..36.
    virtual void lamp(int /*number*/, bool /*on*/) {}
};

// The bus address of the next request. The window reads it from its edit
// before each request; the conversion may throw, which ends the cycle.
using AddressSource = std::function<std::uint8_t()>;

// Runs the requests of one cycle on an open port, in order, stopping at the
// first data request that fails. Returns the ErrorCode of the last request
// that ran (identification failures alone are not reported). Exceptions of
// `address` pass through.
std::int32_t RunReadRequests(Tmod07& link, CycleKind kind, const AddressSource& address,
                             ReadingSink& sink);

// Only the identification request, reported like a cycle's (the address
// scan). Returns its ErrorCode.
std::int32_t RequestDeviceId(Tmod07& link, std::uint8_t address, ReadingSink& sink);

// The count of channel `channel` (0-based) from a counts block: four bytes,
// most significant first.
std::uint32_t DecodeCount(const TReplyData& block, int channel);

// A device text as it is shown: Windows-1251 up to the first 0 byte.
QString DeviceText(const std::string& bytes);

// One complete reading gathered from a sink, for tools and tests.
struct Reading {
    QString id;
    QString version;
    std::array<std::uint32_t, kChannels> counts{};
    std::array<bool, kChannels> breaks{};
    std::array<bool, kChannels> shorts{};
    std::array<bool, kLimitSwitches> limits{};
    bool idRead = false;  // the identification request succeeded (a single cycle)
    bool versionRead = false;
    bool countsRead = false;
    bool statusRead = false;
    bool limitsRead = false;
    // A block whose reply carried fewer bytes than asked: its missing bytes
    // read as zero, so its values are not the device's.
    bool countsShort = false;
    bool statusShort = false;
    bool limitsShort = false;
    // A block whose reply carried more bytes than asked: most likely the
    // answer to another request, so its values are not this block's.
    bool countsLong = false;
    bool statusLong = false;
    bool limitsLong = false;
    std::int32_t result = kErrOk;  // the cycle's code (100: port not opened)

    // Every block read was delivered whole, and no more.
    bool whole() const {
        return !countsShort && !statusShort && !limitsShort && !countsLong && !statusLong && !limitsLong;
    }
    bool countsUntrusted() const { return countsShort || countsLong; }
    bool statusUntrusted() const { return statusShort || statusLong; }
    bool limitsUntrusted() const { return limitsShort || limitsLong; }
};

// A reading's result as lornit-read takes it: the cycle's code, or
// kErrShortReply when the cycle succeeded with a block shorter than asked,
// kErrLongReply when with none shorter but one longer.
std::int32_t ReadingResult(const Reading& reading);

// Gathers what a cycle reports into a Reading.
class ReadingCollector : public ReadingSink {
public:
    Reading reading;

    void requestEnded(Request request, std::int32_t code) override;
    void deviceId(const QString& text) override { reading.id = text; }
    void softwareVersion(const QString& text) override { reading.version = text; }
    void counts(const std::array<std::uint32_t, kChannels>& values) override;
    void replyLength(Request request, int delivered, int asked) override;
    void lamp(int number, bool on) override;
};

}  // namespace lornit
