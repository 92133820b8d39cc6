// SerialLine over QSerialPort. Blocking use only: the link runs on the GUI
// thread and processes no events while it talks to the device, so the
// QSerialPort wait functions are the only way data moves.
#pragma once

#include "device_link/serial_line.h"

#include <memory>

class QSerialPort;

namespace lornit {

class QtSerialLine final : public SerialLine {
public:
    QtSerialLine();
    ~QtSerialLine() override;
    QtSerialLine(const QtSerialLine&) = delete;
    QtSerialLine& operator=(const QtSerialLine&) = delete;

    bool open(const std::string& systemName, std::int32_t baud) override;
    OpenFailure lastOpenFailure() const override { return lastFailure_; }
    void close() override;
    void purge() override;
    void write(const std::uint8_t* data, std::size_t count) override;
    bool readByte(std::uint8_t& out, int budgetMs) override;
    void pause(int ms) override;

private:
    // Created on first open, so that a link object can exist before the
    // application object does.
    std::unique_ptr<QSerialPort> port_;
#ifndef _WIN32
    // The descriptor that holds the device's flock while the port is open
    // (Windows gives a COM port to one opener anyway).
    int deviceLock_ = -1;
#endif
    std::int32_t baud_ = 0;
    OpenFailure lastFailure_ = OpenFailure::None;
};

}  // namespace lornit
