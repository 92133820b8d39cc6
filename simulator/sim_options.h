// lornit-sim's command line: what the user asked for, or why it cannot be
// done, and how it shapes the simulated devices. Parsing has no side
// effects, so it is tested in-process.
#pragma once

#include "simulator/device_model.h"
#include "simulator/sim_host.h"
#include "simulator/window_settings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lornit::sim {

inline constexpr int kSimExitOk = 0;
inline constexpr int kSimExitFailed = 1;
inline constexpr int kSimExitUsage = 2;

// One --latency: how late, and for which devices and requests (empty: all).
struct Latency {
    std::string text;  // as given, for the start-up line
    int ms = 0;
    std::vector<std::uint8_t> devices;
    std::vector<RequestKind> kinds;
};

// One --event: a device's one-off event at one of its counts requests.
struct DeviceEvent {
    std::string text;  // as given, for messages
    std::uint8_t address = 0;
    CountsEvent event;  // a Replace's texts are set by ConfigureDevices
};

struct SimOptions {
    HostOptions host;  // addresses never empty after parsing
    std::string addressText = "1";
    std::optional<std::string> id;       // Windows-1251, at most one reply's data
    std::optional<std::string> version;  // likewise
    std::vector<std::uint8_t> silent;
    std::vector<Latency> latencies;
    std::vector<DeviceEvent> events;
    bool countPerRequest = false;  // counts grow per counts request, not with time
    std::string truth;             // where the truth report goes at exit; empty: nowhere
    std::string settings;  // the window's settings.ini; empty: none
    int mapPort = 0;       // COMn to map to the link, 0: none
    std::string link;
    bool verbose = false;
};

struct ParsedSimCommand {
    enum class Action { Run, Help, Usage };
    Action action = Action::Usage;
    SimOptions options;
    std::string error;  // with Usage: what is wrong
};

// `arguments` includes the program name first, as main's argv has it.
// Options may be shortened to any unambiguous prefix and take their value
// as the next argument or after '='. Not reentrant (it runs getopt_long).
ParsedSimCommand ParseSimCommandLine(const std::vector<std::string>& arguments);

// The full option list, for --help.
const char* SimHelpText();

// What a usage error prints on stderr: the error on one line, escaped, and
// where to find the options.
std::string SimUsageMessage(const std::string& error);

// Takes the address and speed the window starts with. Returns a warning to
// show (the window chooses no speed), or an empty text.
std::string ApplyWindowSettings(SimOptions& options, const WindowLineSettings& window);

// The identification and version texts of the device at `address`: with
// several devices on the bus each adds its address, so they tell themselves
// apart. The parser has made sure they fit one reply.
std::string DeviceIdText(const SimOptions& options, std::uint8_t address);
std::string DeviceVersionText(const SimOptions& options, std::uint8_t address);

// The texts of the device that replaces the one at `address` (a replace
// event), told apart from the first by its serial number and version.
std::string ReplacementIdText(const SimOptions& options, std::uint8_t address);
std::string ReplacementVersionText(const SimOptions& options, std::uint8_t address);

// Gives every device its texts, the silence and latency faults and the
// events the options ask for.
void ConfigureDevices(const SimOptions& options, const std::vector<std::unique_ptr<DeviceModel>>& devices);

}  // namespace lornit::sim
