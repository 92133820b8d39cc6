// The link as lornit-read uses it: the port resolved from the command line,
// the request options applied, and every request of the shared read cycle
// marked in the frame trace when one is asked for.
#pragma once

#include "cli/options.h"
#include "cli/tracing_line.h"

#include "device_link/Umod07.h"
#include "device_link/read_cycle.h"
#include "plant/record/reading_record.h"

#include <functional>
#include <memory>
#include <string>

namespace lornit::cli {

class DeviceSession {
public:
    explicit DeviceSession(const Options& options);

    // Resolves the port argument; false with `error` set when it cannot be.
    bool preparePort(QString& error);
    std::string portName() const { return link_->ResolvePortName(portNumber_); }
    // The line as records and topics name it: --line, or the port's path
    // made a topic level.
    plant::LineInfo line() const;
    Tmod07& link() { return *link_; }

    // False when the port cannot be opened; the link's ErrorCode says why.
    bool open();
    // The requests of one cycle at `address` on the open port; returns the
    // cycle's code.
    std::int32_t readRequests(CycleKind kind, std::uint8_t address, ReadingSink& sink);
    void close() { link_->ClosePort(); }
    std::int32_t requestDeviceId(std::uint8_t address, ReadingSink& sink);

    // Hears how every request ended: the link's code and the frames sent
    // for it (Tmod07::Attempts), for the bus metrics.
    using RequestObserver = std::function<void(Request request, std::int32_t code, std::uint32_t attempts)>;
    void observeRequests(RequestObserver observer) { observer_ = std::move(observer); }

private:
    // Marks each request in the frame trace and tells the observer of it
    // before it reaches `sink`.
    ReadingSink& traced(ReadingSink& sink);

    const Options& options_;
    std::unique_ptr<Tmod07> link_;
    TracingLine* tracer_ = nullptr;
    RequestObserver observer_;
    std::unique_ptr<ReadingSink> tracedSink_;
    std::uint8_t portNumber_ = 0;
};

// "cannot open <port>: <why> (code N)" on stderr, and what the operator can
// do about it.
void ReportOpenFailure(DeviceSession& session);

}  // namespace lornit::cli
