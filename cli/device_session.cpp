#include "cli/device_session.h"

#include "cli/output.h"
#include "cli/program_start.h"
#include "device_link/printable.h"
#include "device_link/qt_serial_line.h"
#include "settings/given_file.h"
#include "settings/port_settings.h"

#include <QFile>

#include <algorithm>

namespace lornit::cli {

namespace {

// Hands everything on to the real sink, marking request boundaries in the
// trace so that each write can be numbered as an attempt, and telling the
// request's observer how it ended and after how many attempts.
class RequestMarks final : public ReadingSink {
public:
    RequestMarks(TracingLine* tracer, const DeviceSession::RequestObserver& observer, const Tmod07& link,
                 ReadingSink& inner)
        : tracer_(tracer), observer_(observer), link_(link), inner_(inner) {}

    void requestStarted(Request request, std::uint8_t address) override {
        if (tracer_ != nullptr) {
            tracer_->beginRequest(std::string(RequestName(request)) + " @" + std::to_string(address),
                                  std::max<std::uint32_t>(link_.RetryCount, 1));
        }
        inner_.requestStarted(request, address);
    }
    void requestEnded(Request request, std::int32_t code) override {
        if (tracer_ != nullptr) {
            tracer_->endRequest(code);
        }
        if (observer_) {
            observer_(request, code, link_.Attempts);
        }
        inner_.requestEnded(request, code);
    }
    void deviceId(const QString& text) override { inner_.deviceId(text); }
    void softwareVersion(const QString& text) override { inner_.softwareVersion(text); }
    void counts(const std::array<std::uint32_t, kChannels>& values) override { inner_.counts(values); }
    void replyLength(Request r, int delivered, int asked) override { inner_.replyLength(r, delivered, asked); }
    void lamp(int number, bool on) override { inner_.lamp(number, on); }

private:
    TracingLine* tracer_;
    const DeviceSession::RequestObserver& observer_;
    const Tmod07& link_;
    ReadingSink& inner_;
};

}  // namespace

DeviceSession::DeviceSession(const Options& options) : options_(options) {
    std::unique_ptr<SerialLine> line = std::make_unique<QtSerialLine>();
    if (options.trace) {
        auto tracing = std::make_unique<TracingLine>(std::move(line), stderr);
        tracer_ = tracing.get();
        line = std::move(tracing);
    }
    link_ = std::make_unique<Tmod07>(std::move(line));
    link_->Init();
    if (options.attempts) {
        link_->RetryCount = *options.attempts;
    }
    if (options.replyTimeoutMs) {
        link_->ReplyTimeout = *options.replyTimeoutMs;
    }
}

bool DeviceSession::preparePort(QString& error) {
    // A settings file named on the command line must be there: falling back
    // to the platform's default ports would send frames to another device.
    if (!options_.settings.isEmpty()) {
        // Judged as the settings reader will read it: a link someone else
        // put in a folder others can write is not followed either.
        const IniFileState state = TIniFile(options_.settings).State();
        if (state != IniFileState::Readable) {
            const GivenFile file = ReadGivenFile(QFile::encodeName(options_.settings).toStdString(), kMaxIniFileSize);
            const QString why = file.state != GivenFileState::Readable
                                    ? QString::fromStdString(file.problem)
                                    : QStringLiteral("a link that neither you nor the folder's owner made, in a "
                                                     "folder others can write");
            error = QStringLiteral("cannot read the settings file %1: %2").arg(Printable(options_.settings), why);
            return false;
        }
    }
    const std::optional<int> number = ComPortNumber(options_.port.toStdString());
    if (!number) {
        // A path is used as it is, under the link's first port number.
        link_->SetPortMap({{1, options_.port.toStdString()}});
        portNumber_ = 1;
        return true;
    }
    const int n = *number;
    if (n < kFirstComPort || n > kLastComPort) {
        error = QStringLiteral("no such port: %1").arg(Printable(options_.port));
        return false;
    }
    const QString settings = options_.settings.isEmpty()
                                 ? ProgramFolder() + QStringLiteral("/settings.ini")
                                 : options_.settings;
    const std::optional<std::string> device = ReadPortName(TIniFile(settings), n);
    // Beside the program, an unmapped COMn is the platform's own port, as in
    // the window. A file named on purpose is meant to say where COMn leads:
    // guessing /dev/ttyS(n-1) there would send frames to some other device.
    if (!device && !options_.settings.isEmpty()) {
        error = QStringLiteral("%1 is not mapped in %2: its [Ports] section needs a line COM%3=<device>")
                    .arg(Printable(options_.port), Printable(options_.settings))
                    .arg(n);
        return false;
    }
    if (device) {
        link_->SetPortMap({{n, *device}});
    }
    portNumber_ = static_cast<std::uint8_t>(n);
    return true;
}

plant::LineInfo DeviceSession::line() const {
    const std::string port = portName();
    const QString& name = options_.bus.line;
    return {name.isEmpty() ? plant::TopicLevel(port) : name.toStdString(), port, options_.speed};
}

ReadingSink& DeviceSession::traced(ReadingSink& sink) {
    if (tracer_ == nullptr && !observer_) {
        return sink;
    }
    tracedSink_ = std::make_unique<RequestMarks>(tracer_, observer_, *link_, sink);
    return *tracedSink_;
}

std::int32_t DeviceSession::readRequests(CycleKind kind, std::uint8_t address, ReadingSink& sink) {
    return RunReadRequests(*link_, kind, [address] { return address; }, traced(sink));
}

bool DeviceSession::open() {
    link_->OpenPort(portNumber_, options_.speed);
    return link_->ErrorCode == kErrOk;
}

std::int32_t DeviceSession::requestDeviceId(std::uint8_t address, ReadingSink& sink) {
    return RequestDeviceId(*link_, address, traced(sink));
}

namespace {

// What the operator can do about a port that will not open.
const char* OpenFailureHint(OpenFailure reason) {
    switch (reason) {
        case OpenFailure::PermissionDenied:
            return "hint: serial ports belong to the dialout group; add your user to it with\n"
                   "      sudo usermod -aG dialout $USER\n"
                   "      then log out and in again (or run: newgrp dialout)\n";
        case OpenFailure::NoSuchDevice:
            return "hint: see which ports this machine has with lornit-read --list-ports; USB adapters\n"
                   "      keep a stable name under /dev/serial/by-id/ (COMn is mapped in settings.ini [Ports])\n";
        case OpenFailure::Busy:
            return "hint: another program holds the port; close it (the window, another lornit-read,\n"
                   "      a terminal program or a modem manager) and try again\n";
        default:
            return nullptr;
    }
}

}  // namespace

void ReportOpenFailure(DeviceSession& session) {
    const Tmod07& link = session.link();
    const OpenFailure reason = link.OpenFailureReason();
    Print(QStringLiteral("lornit-read: cannot open %1: %2 (code %3)\n")
              .arg(Printable(QString::fromStdString(session.portName())), QString::fromLatin1(OpenFailureText(reason)))
              .arg(link.ErrorCode),
          stderr);
    if (const char* hint = OpenFailureHint(reason)) {
        Print(QString::fromLatin1(hint), stderr);
    }
}

}  // namespace lornit::cli
