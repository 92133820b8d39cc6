// Every device of the bus as a unit of a Modbus TCP server, read-only, for
// a plant's SCADA, HMI or PLC: the unit id is the bus address, the values
// are the map of modbus_map.h (docs/modbus.md). The server runs on a thread
// of its own; the polling thread hands it each released record with one
// copy under a lock, so no client ever holds up the polling.
//
// A client gets what the protocol allows and no more: a bounded number of
// connections (one idle the longest is let go for a new one), idle ones
// closed, and one that does not read its replies dropped rather than
// waited for.
#pragma once

#include "plant/record/reading_record.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lornit::plant {

class ModbusServer {
public:
    struct Limits {
        std::size_t connections = 32;
        // A connection without a whole request for this long is closed.
        std::chrono::milliseconds idle = std::chrono::seconds(60);
    };

    // Listens on `host`:`port` (port 0: one the system picks). Nothing,
    // with `error` set, when it cannot (an address that is not one, a port
    // already taken).
    static std::unique_ptr<ModbusServer> Start(const std::string& host, std::uint16_t port, std::string& error,
                                               Limits limits);
    static std::unique_ptr<ModbusServer> Start(const std::string& host, std::uint16_t port, std::string& error) {
        return Start(host, port, error, Limits{});
    }
    ~ModbusServer();
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    std::uint16_t port() const { return port_; }

    // A record the outputs may show; from one thread (the polling one).
    void reading(const ReadingRecord& r);

private:
    struct Impl;
    explicit ModbusServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace lornit::plant
