// A SerialLine that hands every operation to another line. Lines that watch
// or reshape the traffic (tracing, recording, a different receive) derive
// from it and override only what they change.
#pragma once

#include "device_link/serial_line.h"

#include <memory>
#include <utility>

namespace lornit {

class ForwardingLine : public SerialLine {
public:
    explicit ForwardingLine(std::unique_ptr<SerialLine> inner) : inner_(std::move(inner)) {}

    bool open(const std::string& systemName, std::int32_t baud) override {
        return inner_->open(systemName, baud);
    }
    OpenFailure lastOpenFailure() const override { return inner_->lastOpenFailure(); }
    void close() override { inner_->close(); }
    void purge() override { inner_->purge(); }
    void write(const std::uint8_t* data, std::size_t count) override { inner_->write(data, count); }
    bool readByte(std::uint8_t& out, int budgetMs) override { return inner_->readByte(out, budgetMs); }
    void pause(int ms) override { inner_->pause(ms); }
    double nowMs() const override { return inner_->nowMs(); }

protected:
    SerialLine& inner() { return *inner_; }

private:
    std::unique_ptr<SerialLine> inner_;
};

}  // namespace lornit
