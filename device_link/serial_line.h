// The device link's view of a serial port: the few operations the frame
// exchange needs, and nothing else. The production backend is QSerialPort
// (qt_serial_line.h); tests substitute a scripted line with a virtual clock,
// which is why waiting and pausing go through this interface too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace lornit {

// Why the last open() of a line failed, so that the operator can be told
// what to do about it.
enum class OpenFailure { None, PermissionDenied, NoSuchDevice, Busy, Other };

class SerialLine {
public:
    virtual ~SerialLine() = default;

    // Opens the port exclusively by its system name and applies
    // `baud` 8N1 with 1024-byte queues, leaving other line settings as the
    // port has them. Returns false only when the port itself cannot be
    // opened; a refused setting still leaves the port open. A `baud` of 0 or
    // less is not applied (the port keeps its current rate).
    virtual bool open(const std::string& systemName, std::int32_t baud) = 0;

    // The reason the last open() failed; None after a successful one. Lines
    // that cannot tell say Other.
    virtual OpenFailure lastOpenFailure() const { return OpenFailure::Other; }

    // Closing a line that is not open does nothing.
    virtual void close() = 0;

    // Drops pending output and every received byte not yet taken.
    virtual void purge() = 0;

    // Writes `count` bytes and returns once they have left the buffers
    // (or the write has failed; the exchange learns of that from the reply).
    virtual void write(const std::uint8_t* data, std::size_t count) = 0;

    // Takes one received byte. A byte that is already waiting is taken at
    // once; otherwise waits at most `budgetMs` and returns as soon as one
    // arrives. Returns false when no byte came (timeout, or the port failed).
    virtual bool readByte(std::uint8_t& out, int budgetMs) = 0;

    // Blocks the caller for `ms` milliseconds.
    virtual void pause(int ms) = 0;

    // A monotonic clock in milliseconds, in the same time as readByte and
    // pause wait: the receive measures its overall deadline with it. Lines
    // with a virtual clock report that one.
    virtual double nowMs() const {
        return std::chrono::duration<double, std::milli>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

}  // namespace lornit

// COM port number -> the system name of the line it stands for, where a
// machine's ports differ from the platform default (settings.ini [Ports]).
using TPortMap = std::map<int, std::string>;
