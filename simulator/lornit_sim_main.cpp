// lornit-sim: simulated ЛОРНИТ devices on a new pseudo-terminal, for trying
// the window program (or any other client) without the hardware: one device,
// or several sharing the line as on an RS-485 bus, each a running integrator
// (live_values.h). This file only puts the parts together and waits for the
// signal that ends it.
#include "device_link/printable.h"
#include "settings/settings_schema.h"
#include "simulator/live_values.h"
#include "simulator/request_log.h"
#include "simulator/sim_host.h"
#include "simulator/sim_options.h"
#include "simulator/terminal_link.h"
#include "simulator/window_settings.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace lornit::sim;

namespace {

// A line on stderr, as every message of the program is.
void say(const std::string& message) {
    std::fprintf(stderr, "lornit-sim: %s\n", message.c_str());
}

// Points the window's COM port at the link; false (after saying why) when
// the settings file refuses the write.
bool mapPortToLink(const SimOptions& o) {
    // The window may start in any directory: give it a path that does not
    // depend on this one.
    std::error_code ec;
    const std::filesystem::path link = std::filesystem::absolute(o.link, ec);
    TIniFile settings(QString::fromLocal8Bit(o.settings.c_str()));
    try {
        writePortMapping(settings, o.mapPort, ec ? o.link : link.string());
    } catch (const EIniFileError& e) {
        say(lornit::Printable(e.what()));
        return false;
    }
    return true;
}

// The truth report (counts_script.h), written whole at exit.
bool writeTruth(const std::string& file, const std::vector<std::unique_ptr<DeviceModel>>& devices) {
    std::string text;
    for (const auto& device : devices) {
        text += TruthLines(device->state().address, device->truth());
    }
    std::FILE* f = std::fopen(file.c_str(), "w");
    const bool written = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f == nullptr || std::fclose(f) != 0 || !written) {
        say("cannot write the truth report " + lornit::Printable(file) + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

// What is served where, as the start-up line says it.
std::string servingLine(const SimOptions& o, const std::string& path) {
    const bool bus = o.host.addresses.size() > 1;
    std::string faults;
    for (const std::uint8_t a : o.silent) {
        faults += (faults.empty() ? "; silent: " : ",") + std::to_string(a);
    }
    for (const Latency& l : o.latencies) {
        const std::size_t colon = l.text.find(':');
        faults += "; late " + std::to_string(l.ms) + " ms" +
                  (colon == std::string::npos ? "" : " (" + l.text.substr(colon + 1) + ")");
    }
    for (const DeviceEvent& e : o.events) {
        if (&e == &o.events.front() || e.text != (&e - 1)->text) {
            faults += "; event " + lornit::Printable(e.text);
        }
    }
    if (o.countPerRequest) {
        faults += "; counting per counts request";
    }
    return std::string(bus ? "devices at bus addresses " : "device at bus address ") + o.addressText + " on " + path +
           (o.link.empty() ? "" : " and ") + lornit::Printable(o.link) + ", " +
           (o.host.pacing ? "paced at " + std::to_string(o.host.baud) + " baud" : std::string("not paced")) + faults +
           "; Ctrl+C stops it";
}

}  // namespace

int main(int argc, char** argv) {
    ParsedSimCommand parsed = ParseSimCommandLine(std::vector<std::string>(argv, argv + argc));
    switch (parsed.action) {
        case ParsedSimCommand::Action::Help: std::fputs(SimHelpText(), stdout); return kSimExitOk;
        case ParsedSimCommand::Action::Usage:
            std::fputs(SimUsageMessage(parsed.error).c_str(), stderr);
            return kSimExitUsage;
        case ParsedSimCommand::Action::Run: break;
    }
    SimOptions& options = parsed.options;
    if (!options.settings.empty()) {
        const TIniFile settings(QString::fromLocal8Bit(options.settings.c_str()));
        if (const std::string warning = ApplyWindowSettings(options, readWindowLineSettings(settings));
            !warning.empty()) {
            say(warning);
        }
    }

    // Ctrl+C, SIGTERM and hang-up are taken by sigtimedwait below, in this thread
    // only: block them before the host thread starts so it inherits that.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::optional<SimHost> host;
    try {
        host.emplace(options.host);
    } catch (const std::exception& e) {
        say(lornit::Printable(e.what()));
        return kSimExitFailed;
    }
    const auto& devices = host->devices();
    LiveDevices live(devices, static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    if (options.countPerRequest) {
        live.countPerRequest();
    }
    ConfigureDevices(options, devices);

    const std::string& path = host->path();
    if (!options.link.empty()) {
        if (const std::string why = MakeTerminalLink(options.link, path); !why.empty()) {
            say(why);
            return kSimExitFailed;
        }
    }
    if (options.mapPort != 0 && !mapPortToLink(options)) {
        RemoveTerminalLink(options.link, path);
        return kSimExitFailed;
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    say(servingLine(options, path));
    if (options.mapPort != 0) {
        say(ComPortName(options.mapPort) + " of " + lornit::Printable(options.settings) +
             " now leads to " + lornit::Printable(options.link));
    }

    int received = 0;
    while (true) {
        const timespec tick{0, 100'000'000};
        siginfo_t info{};
        const int sig = sigtimedwait(&stopSignals, &info, &tick);
        if (sig > 0) {
            received = sig;
            break;
        }
        live.tick();
        for (const std::string& line : TakeRequestLog(devices, options.verbose)) {
            say(line);
        }
    }

    host->stop();
    if (!options.link.empty()) {
        RemoveTerminalLink(options.link, path);
    }
    if (!options.truth.empty() && !writeTruth(options.truth, devices)) {
        std::fprintf(stderr, "lornit-sim: stopped (%s)\n", strsignal(received));
        return kSimExitFailed;
    }
    std::fprintf(stderr, "lornit-sim: stopped (%s)\n", strsignal(received));
    return kSimExitOk;
}
