#include "sim_options.h"

#include "address_list.h"
#include "printable.h"
#include "protocol.h"
#include "settings_schema.h"
#include "win1251.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace lornit::sim {

namespace {

// Thrown inside the parser only: what ParseSimCommandLine reports.
struct UsageError {
    std::string message;
};

[[noreturn]] void refuse(std::string message) { throw UsageError{std::move(message)}; }

std::optional<long> parseInt(const char* s) {
    if (s == nullptr || *s == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    return v;
}

const std::string kReplyRoom = std::to_string(protocol::kMaxReplyData);

std::string toDeviceText(const char* utf8, const char* what) {
    const auto bytes = encodeWin1251(utf8);
    if (!bytes) {
        refuse(std::string(what) + " must be UTF-8 text that Windows-1251 can express");
    }
    if (bytes->size() > static_cast<std::size_t>(protocol::kMaxReplyData)) {
        refuse(std::string(what) + " is longer than the " + kReplyRoom + " bytes one reply can carry");
    }
    return *bytes;
}

std::vector<std::uint8_t> addressList(const char* text, const char* option) {
    auto list = ParseAddressList(text);
    if (!list.ok()) {
        refuse(std::string(option) + " " + list.error);
    }
    return list.addresses;
}

Latency latencyOption(const char* text) {
    Latency l;
    l.text = text;
    const std::string all = text;
    const std::size_t colon = all.find(':');
    const auto ms = parseInt(all.substr(0, colon).c_str());
    if (!ms || *ms < 0 || *ms > 10000) {
        refuse("--latency needs milliseconds from 0 to 10000, not '" + all + "'");
    }
    l.ms = static_cast<int>(*ms);
    if (colon == std::string::npos) {
        return l;
    }
    static constexpr std::pair<const char*, RequestKind> kKinds[] = {
        {"id", RequestKind::DeviceId},
        {"version", RequestKind::SoftwareVersion},
        {"memory", RequestKind::ReadMemory},
        {"registers", RequestKind::ReadRegisters},
    };
    std::string addresses;
    std::size_t from = colon + 1;
    while (true) {
        const std::size_t comma = all.find(',', from);
        const std::string item = all.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (item.empty()) {
            refuse("--latency " + all + " has an empty item after the ':'");
        }
        const auto* kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                        [&](const auto& k) { return item == k.first; });
        if (kind != std::end(kKinds)) {
            l.kinds.push_back(kind->second);
        } else {
            addresses += (addresses.empty() ? "" : ",") + item;
        }
        if (comma == std::string::npos) {
            break;
        }
        from = comma + 1;
    }
    if (!addresses.empty() || l.kinds.empty()) {
        l.devices = addressList(addresses.c_str(), "--latency");
    }
    return l;
}

// The COM number of a --map value, COM1 to the last the window offers.
int mapOption(const std::string& name) {
    const std::optional<int> n = ComPortNumber(name);
    if (!n || *n < kFirstComPort || *n > kWindowComPorts) {
        refuse("--map needs a port from " + ComPortName(kFirstComPort) + " to " + ComPortName(kWindowComPorts) +
               ", not '" + name + "'");
    }
    return static_cast<int>(*n);
}

bool served(const SimOptions& o, std::uint8_t address) {
    return std::find(o.host.addresses.begin(), o.host.addresses.end(), address) != o.host.addresses.end();
}

bool onBus(const SimOptions& o) { return o.host.addresses.size() > 1; }

// A device text with the device's address added.
std::string withAddress(const std::string& text, int address) {
    return text + " (" + std::to_string(address) + ")";
}

std::string idText(const SimOptions& o) { return o.id.value_or(defaultIdText()); }
std::string versionText(const SimOptions& o) { return o.version.value_or(defaultVersionText()); }

// The checks that span several options.
void checkCombination(SimOptions& o, bool addressGiven, bool baudGiven) {
    if (!o.settings.empty() && (addressGiven || baudGiven)) {
        refuse("--settings gives the address and speed; leave out --address and --baud");
    }
    if (o.mapPort != 0 && (o.settings.empty() || o.link.empty())) {
        refuse("--map writes the --link path into the --settings file; it needs both");
    }
    if (o.host.addresses.empty()) {
        o.host.addresses = {1};
    }
    for (const std::uint8_t a : o.silent) {
        if (!served(o, a)) {
            refuse("--silent " + std::to_string(a) + " is not one of the --address devices");
        }
    }
    for (const Latency& l : o.latencies) {
        for (const std::uint8_t a : l.devices) {
            if (!served(o, a)) {
                refuse("--latency " + l.text + ": " + std::to_string(a) + " is not one of the --address devices");
            }
        }
    }
    if (onBus(o)) {
        // Texts that leave no room for the address are refused before
        // anything starts.
        const int widest = *std::max_element(o.host.addresses.begin(), o.host.addresses.end());
        for (const auto& [text, what] : {std::pair{idText(o), "--id"}, std::pair{versionText(o), "--version"}}) {
            if (withAddress(text, widest).size() > static_cast<std::size_t>(protocol::kMaxReplyData)) {
                refuse(std::string(what) + " leaves no room for the address in the " + kReplyRoom +
                       " bytes of a reply");
            }
        }
    }
}

}  // namespace

const char* SimHelpText() {
    return "Usage: lornit-sim [options]\n"
           "Serves simulated ЛОРНИТ devices on a new pseudo-terminal and prints the\n"
           "terminal's path on standard output. Runs until Ctrl+C or SIGTERM.\n"
           "\n"
           "  --address LIST     bus addresses 0 to 128, one device each: 1 or 1,5,7-9\n"
           "                     (default 1); other addresses get no answer\n"
           "  --id TEXT          identification text (default \"ЛОРНИТ-16 зав. № 0042\");\n"
           "                     with several devices each adds its address\n"
           "  --version TEXT     software version text (default \"ПО вер. 2.07\"), likewise\n"
           "  --silent LIST      these of the devices never answer\n"
           "  --latency MS[:WHAT]\n"
           "                     replies start MS ms late (0 to 10000) and go out whole\n"
           "                     whatever the line carries meanwhile, as from a slow device\n"
           "                     or USB converter; WHAT narrows it to devices (1,5-7) and\n"
           "                     requests (id, version, memory, registers), as in 150:2,id;\n"
           "                     may be repeated (the first that covers a request applies)\n"
           "  --baud RATE        9600 or 19200: the speed replies are paced at (default 9600)\n"
           "  --settings FILE    take the address and speed from the window's settings.ini\n"
           "                     ([Global] BusAddr and Speed, as the window reads them)\n"
           "  --map COMn         with --settings and --link: write [Ports] COMn=<link>\n"
           "                     into that file before serving (n from 1 to 6)\n"
           "  --turnaround MS    device think time before each reply, 0 to 1000 (default 3)\n"
           "  --no-pacing        send every reply at once instead of at line speed\n"
           "  --link PATH        also make PATH a symbolic link to the terminal\n"
           "                     (an existing link is replaced; removed again on exit)\n"
           "  --verbose          print every request and whether it was answered\n"
           "  --help             show this text\n"
           "\n"
           "Texts are given in UTF-8 and sent in Windows-1251, as the device does.\n";
}

std::string SimUsageMessage(const std::string& error) {
    return "lornit-sim: " + Printable(error) + "\nTry 'lornit-sim --help'.\n";
}

ParsedSimCommand ParseSimCommandLine(const std::vector<std::string>& arguments) {
    enum {
        kAddress = 1000, kId, kVersion, kSilent, kLatency, kBaud, kSettings, kMap, kTurnaround, kNoPacing, kLink, kVerbose,
        kHelp,
    };
    static const option longOptions[] = {
        {"address", required_argument, nullptr, kAddress},
        {"id", required_argument, nullptr, kId},
        {"version", required_argument, nullptr, kVersion},
        {"silent", required_argument, nullptr, kSilent},
        {"latency", required_argument, nullptr, kLatency},
        {"baud", required_argument, nullptr, kBaud},
        {"settings", required_argument, nullptr, kSettings},
        {"map", required_argument, nullptr, kMap},
        {"turnaround", required_argument, nullptr, kTurnaround},
        {"no-pacing", no_argument, nullptr, kNoPacing},
        {"link", required_argument, nullptr, kLink},
        {"verbose", no_argument, nullptr, kVerbose},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };

    // getopt_long reorders its argv: it gets a copy.
    std::vector<std::string> args = arguments;
    if (args.empty()) {
        args.emplace_back("lornit-sim");
    }
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    ParsedSimCommand result;
    SimOptions& o = result.options;
    bool addressGiven = false;
    bool baudGiven = false;
    try {
        optind = 0;  // starts getopt_long afresh for every command line
        opterr = 0;
        int c = 0;
        // The argument getopt_long has just taken.
        const auto previous = [] { return static_cast<std::size_t>(optind - 1); };
        // The leading ':' makes a missing value come back as ':' rather than '?'.
        while ((c = getopt_long(argc, argv.data(), ":", longOptions, nullptr)) != -1) {
            switch (c) {
                case kAddress:
                    o.addressText = optarg;
                    o.host.addresses = addressList(optarg, "--address");
                    addressGiven = true;
                    break;
                case kId: o.id = toDeviceText(optarg, "--id"); break;
                case kVersion: o.version = toDeviceText(optarg, "--version"); break;
                case kSilent: o.silent = addressList(optarg, "--silent"); break;
                case kLatency: o.latencies.push_back(latencyOption(optarg)); break;
                case kBaud: {
                    const auto v = parseInt(optarg);
                    if (!v || !IsLineSpeed(*v)) {
                        refuse(std::string("--baud must be 9600 or 19200, not '") + optarg + "'");
                    }
                    o.host.baud = static_cast<int>(*v);
                    baudGiven = true;
                    break;
                }
                case kSettings:
                    if (*optarg == '\0') {
                        refuse("--settings needs a file");
                    }
                    o.settings = optarg;
                    break;
                case kMap: o.mapPort = mapOption(optarg); break;
                case kTurnaround: {
                    const auto v = parseInt(optarg);
                    if (!v || *v < 0 || *v > 1000) {
                        refuse(std::string("--turnaround needs milliseconds from 0 to 1000, not '") + optarg + "'");
                    }
                    o.host.turnaroundMs = static_cast<double>(*v);
                    break;
                }
                case kNoPacing: o.host.pacing = false; break;
                case kLink:
                    if (*optarg == '\0') {
                        refuse("--link needs a path");
                    }
                    o.link = optarg;
                    break;
                case kVerbose: o.verbose = true; break;
                case kHelp: result.action = ParsedSimCommand::Action::Help; return result;
                case ':': refuse(std::string("option ") + argv[previous()] + " needs a value");
                default: refuse(std::string("unknown option ") + argv[previous()]);
            }
        }
        if (optind < argc) {
            refuse(std::string("unexpected argument '") + argv[static_cast<std::size_t>(optind)] + "'");
        }
        checkCombination(o, addressGiven, baudGiven);
    } catch (const UsageError& e) {
        result.action = ParsedSimCommand::Action::Usage;
        result.error = e.message;
        return result;
    }
    result.action = ParsedSimCommand::Action::Run;
    return result;
}

std::string ApplyWindowSettings(SimOptions& options, const WindowLineSettings& window) {
    options.host.addresses = {window.address};
    options.addressText = std::to_string(window.address);
    options.host.baud = window.baud;
    if (window.speedSelected) {
        return {};
    }
    return Printable(options.settings) +
           " leaves the window's speed list empty (Speed is neither 0 nor 1); pacing at " +
           std::to_string(window.baud) + " baud";
}

std::string DeviceIdText(const SimOptions& options, std::uint8_t address) {
    return onBus(options) ? withAddress(idText(options), address) : idText(options);
}

std::string DeviceVersionText(const SimOptions& options, std::uint8_t address) {
    return onBus(options) ? withAddress(versionText(options), address) : versionText(options);
}

void ConfigureDevices(const SimOptions& options, const std::vector<std::unique_ptr<DeviceModel>>& devices) {
    for (const auto& device : devices) {
        const std::uint8_t address = device->state().address;
        device->update([&](DeviceState& s) {
            s.idText = DeviceIdText(options, address);
            s.versionText = DeviceVersionText(options, address);
        });
        if (std::find(options.silent.begin(), options.silent.end(), address) != options.silent.end()) {
            device->setFault(RequestKind::Any, faults::silent());
        }
        for (const Latency& l : options.latencies) {
            if (!l.devices.empty() && std::find(l.devices.begin(), l.devices.end(), address) == l.devices.end()) {
                continue;
            }
            const std::vector<RequestKind> kinds = l.kinds.empty() ? std::vector{RequestKind::Any} : l.kinds;
            for (const RequestKind kind : kinds) {
                device->setFault(kind, faults::late(l.ms));
            }
        }
    }
}

}  // namespace lornit::sim
