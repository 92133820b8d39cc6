// A SerialLine that passes everything through to another line and writes
// every frame sent and received, with timestamps, to a stream. The program
// marks request boundaries, so each write can be numbered as an attempt and
// retries stand out.
#pragma once

#include "device_link/forwarding_line.h"

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace lornit::cli {

class TracingLine final : public ForwardingLine {
public:
    TracingLine(std::unique_ptr<SerialLine> inner, std::FILE* out);

    void beginRequest(const std::string& what, unsigned attempts);
    void endRequest(int errorCode);

    bool open(const std::string& systemName, std::int32_t baud) override;
    void close() override;
    void purge() override;
    void write(const std::uint8_t* data, std::size_t count) override;
    bool readByte(std::uint8_t& out, int budgetMs) override;
    void pause(int ms) override;

private:
    void flushReceived(const char* note = nullptr);
    void line(const std::string& text);

    std::FILE* out_;
    unsigned attempt_ = 0;
    unsigned attempts_ = 0;
    std::array<std::uint8_t, 1024> rx_{};
    std::size_t rxCount_ = 0;
    std::string rxStamp_;
};

// ISO-8601 UTC timestamp with milliseconds, e.g. 2026-12-15T10:04:05.123Z.
std::string isoTimestamp();

}  // namespace lornit::cli
