// lornit-sim: simulated ЛОРНИТ devices on a new pseudo-terminal, for trying
// the window program (or any other client) without the hardware: one device,
// or several sharing the line as on an RS-485 bus. Each behaves like a
// running integrator: counts grow at a different rate per channel, and now
// and then a channel reports a break or a short circuit and a limit switch
// closes or opens.
#include "address_list.h"
#include "printable.h"
#include "sim_host.h"
#include "win1251.h"
#include "window_settings.h"

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using lornit::sim::DeviceModel;
using lornit::sim::DeviceState;
using lornit::sim::HostOptions;
using lornit::sim::RequestKind;
using lornit::sim::SimHost;

namespace {

constexpr int kBadUsage = 2;

void usage(std::FILE* to) {
    std::fputs(
        "Usage: lornit-sim [options]\n"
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
        "Texts are given in UTF-8 and sent in Windows-1251, as the device does.\n",
        to);
}

[[noreturn]] void badUsage(const std::string& message) {
    std::fprintf(stderr, "lornit-sim: %s\nTry 'lornit-sim --help'.\n", lornit::Printable(message).c_str());
    std::exit(kBadUsage);
}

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

std::string toDeviceText(const char* utf8, const char* what) {
    const auto bytes = lornit::sim::encodeWin1251(utf8);
    if (!bytes) {
        badUsage(std::string(what) + " must be UTF-8 text that Windows-1251 can express");
    }
    if (bytes->size() > 96) {
        badUsage(std::string(what) + " is longer than the 96 bytes one reply can carry");
    }
    return *bytes;
}

// One --latency: how late, and for which devices and requests (empty: all).
struct Latency {
    std::string text;
    int ms = 0;
    std::vector<std::uint8_t> devices;
    std::vector<RequestKind> kinds;
};

struct Options {
    HostOptions host;
    std::string addressText = "1";
    std::optional<std::string> id;
    std::optional<std::string> version;
    std::vector<std::uint8_t> silent;
    std::vector<Latency> latencies;
    std::string settings;
    int mapPort = 0;  // COMn to map to the link, 0: none
    std::string link;
    bool verbose = false;
};

std::vector<std::uint8_t> addressList(const char* text, const char* option) {
    auto list = lornit::ParseAddressList(text);
    if (!list.ok()) {
        badUsage(std::string(option) + " " + list.error);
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
        badUsage("--latency needs milliseconds from 0 to 10000, not '" + all + "'");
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
            badUsage("--latency " + all + " has an empty item after the ':'");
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

Options parse(int argc, char** argv) {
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
    Options o;
    bool addressGiven = false;
    bool baudGiven = false;
    opterr = 0;
    int c = 0;
    // The leading ':' makes a missing value come back as ':' rather than '?'.
    while ((c = getopt_long(argc, argv, ":", longOptions, nullptr)) != -1) {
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
                if (!v || (*v != 9600 && *v != 19200)) {
                    badUsage(std::string("--baud must be 9600 or 19200, not '") + optarg + "'");
                }
                o.host.baud = static_cast<int>(*v);
                baudGiven = true;
                break;
            }
            case kSettings:
                if (*optarg == '\0') {
                    badUsage("--settings needs a file");
                }
                o.settings = optarg;
                break;
            case kMap: {
                const std::string name = optarg;
                const auto n = name.size() == 4 && (name.rfind("COM", 0) == 0 || name.rfind("com", 0) == 0)
                                   ? parseInt(name.c_str() + 3)
                                   : std::nullopt;
                if (!n || *n < 1 || *n > 6) {
                    badUsage("--map needs a port from COM1 to COM6, not '" + name + "'");
                }
                o.mapPort = static_cast<int>(*n);
                break;
            }
            case kTurnaround: {
                const auto v = parseInt(optarg);
                if (!v || *v < 0 || *v > 1000) {
                    badUsage(std::string("--turnaround needs milliseconds from 0 to 1000, not '") + optarg + "'");
                }
                o.host.turnaroundMs = static_cast<double>(*v);
                break;
            }
            case kNoPacing: o.host.pacing = false; break;
            case kLink:
                if (*optarg == '\0') {
                    badUsage("--link needs a path");
                }
                o.link = optarg;
                break;
            case kVerbose: o.verbose = true; break;
            case kHelp: usage(stdout); std::exit(0);
            case ':': badUsage(std::string("option ") + argv[optind - 1] + " needs a value");
            default: badUsage(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind < argc) {
        badUsage(std::string("unexpected argument '") + argv[optind] + "'");
    }
    if (!o.settings.empty() && (addressGiven || baudGiven)) {
        badUsage("--settings gives the address and speed; leave out --address and --baud");
    }
    if (o.mapPort != 0 && (o.settings.empty() || o.link.empty())) {
        badUsage("--map writes the --link path into the --settings file; it needs both");
    }
    if (o.host.addresses.empty()) {
        o.host.addresses = {1};
    }
    for (const std::uint8_t a : o.silent) {
        if (std::find(o.host.addresses.begin(), o.host.addresses.end(), a) == o.host.addresses.end()) {
            badUsage("--silent " + std::to_string(a) + " is not one of the --address devices");
        }
    }
    for (const Latency& l : o.latencies) {
        for (const std::uint8_t a : l.devices) {
            if (std::find(o.host.addresses.begin(), o.host.addresses.end(), a) == o.host.addresses.end()) {
                badUsage("--latency " + l.text + ": " + std::to_string(a) + " is not one of the --address devices");
            }
        }
    }
    return o;
}

// The address and speed the window starts with, from its settings file.
void applyWindowSettings(Options& o) {
    const TIniFile settings(QString::fromLocal8Bit(o.settings.c_str()));
    const auto window = lornit::sim::readWindowLineSettings(settings);
    o.host.addresses = {window.address};
    o.addressText = std::to_string(window.address);
    o.host.baud = window.baud;
    if (!window.speedSelected) {
        std::fprintf(stderr,
                     "lornit-sim: %s leaves the window's speed list empty (Speed is neither 0 nor 1); "
                     "pacing at 9600 baud\n",
                     lornit::Printable(o.settings).c_str());
    }
}

// Points the window's COM port at the link; false (after saying why) when
// the settings file refuses the write.
bool mapPortToLink(const Options& o) {
    // The window may start in any directory: give it a path that does not
    // depend on this one.
    std::error_code ec;
    const std::filesystem::path link = std::filesystem::absolute(o.link, ec);
    TIniFile settings(QString::fromLocal8Bit(o.settings.c_str()));
    try {
        lornit::sim::writePortMapping(settings, o.mapPort, ec ? o.link : link.string());
    } catch (const EIniFileError& e) {
        std::fprintf(stderr, "lornit-sim: %s\n", lornit::Printable(e.what()).c_str());
        return false;
    }
    return true;
}

// Makes `path` a symbolic link to `target`. Only a symbolic link is ever
// replaced: anything else at that path belongs to someone else.
bool makeLink(const std::string& path, const std::string& target) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "lornit-sim: %s exists and is not a symbolic link; not replacing it\n",
                         lornit::Printable(path).c_str());
            return false;
        }
        if (unlink(path.c_str()) != 0) {
            std::fprintf(stderr, "lornit-sim: cannot remove the old link %s: %s\n", lornit::Printable(path).c_str(),
                         std::strerror(errno));
            return false;
        }
    }
    if (symlink(target.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "lornit-sim: cannot create the link %s: %s\n", lornit::Printable(path).c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

// Removes the link only if it still points at our terminal.
void removeLink(const std::string& path, const std::string& target) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == target) {
        unlink(path.c_str());
    }
}

// A running integrator: every channel counts pulses at its own rate (some
// stand still), and the status and limit-switch bits change now and then.
class LiveValues {
public:
    explicit LiveValues(unsigned seed) : rng_(seed) {}

    // `offset` sets devices on one bus apart; the first one starts at 0.
    void start(DeviceState& s, std::uint32_t offset) {
        // Counts of a device that has been running for a while; channel 16
        // is close to the top of the 32-bit counter and wraps within a minute.
        static constexpr std::uint32_t kStart[16] = {
            120034, 5501, 998877, 0, 43210, 765432, 3141592, 27182,
            0, 1618033, 4242, 99999, 12345678, 777, 2024, 4294800000u,
        };
        for (std::size_t c = 0; c < s.counts.size(); ++c) {
            s.counts[c] = kStart[c] + offset;  // wraps like the device's counter
        }
    }

    void advance(DeviceState& s, double seconds) {
        static constexpr double kPulsesPerSecond[16] = {
            1, 3, 10, 0, 25, 60, 120, 7, 0, 300, 2, 45, 900, 0.5, 15, 4000,
        };
        for (std::size_t c = 0; c < s.counts.size(); ++c) {
            carry_[c] += kPulsesPerSecond[c] * seconds;
            const double whole = std::floor(carry_[c]);
            carry_[c] -= whole;
            s.counts[c] += static_cast<std::uint32_t>(whole);  // wraps like the device's counter
        }
        uptime_ += seconds;
        s.byte0600 = static_cast<std::uint8_t>(static_cast<long>(uptime_));

        std::uniform_real_distribution<double> chance(0.0, 1.0);
        std::uniform_int_distribution<int> pick(0, 31);
        if (chance(rng_) < seconds / 4.0) {
            // A break or short circuit appears or clears on one channel; set
            // bits clear more readily, so most lamps stay grey.
            const int n = pick(rng_);
            std::uint8_t& byte = s.status[static_cast<std::size_t>(n / 8)];
            const auto mask = static_cast<std::uint8_t>(1u << (n % 8));
            byte = static_cast<std::uint8_t>(byte ^ mask);
        }
        for (std::uint8_t& byte : s.status) {
            if (byte != 0 && chance(rng_) < seconds / 6.0) {
                byte = static_cast<std::uint8_t>(byte & (byte - 1));
            }
        }
        if (chance(rng_) < seconds / 3.0) {
            std::uint8_t& sw = s.limitSwitches[static_cast<std::size_t>(pick(rng_) % 4)];
            sw = sw != 0 ? 0 : 1;
        }
    }

private:
    std::mt19937 rng_;
    double carry_[16] = {};
    double uptime_ = 0;
};

// Takes the devices' request logs, printing them when asked; taking them
// keeps a simulator that runs for days from holding every request it saw.
// Every device logs every request on the line: each is printed once, by the
// device it was for, or by the first device when it was for nobody.
void drainRequests(const std::vector<std::unique_ptr<DeviceModel>>& devices, bool print) {
    std::vector<lornit::sim::LoggedRequest> shown;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        for (auto& r : devices[i]->takeRequests()) {
            const bool forNobody = std::none_of(devices.begin(), devices.end(), [&](const auto& d) {
                return d->state().address == r.address;
            });
            if (print && (r.forThisDevice || (i == 0 && forNobody))) {
                shown.push_back(std::move(r));
            }
        }
    }
    std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    const bool bus = devices.size() > 1;
    for (const auto& r : shown) {
        std::string hex;
        for (const std::uint8_t b : r.frame) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02X ", b);
            hex += buf;
        }
        std::string outcome = !r.forThisDevice ? " (other address, ignored)"
                              : r.answered     ? ", answered"
                                               : ", not answered";
        if (bus && r.forThisDevice) {
            outcome = " @" + std::to_string(r.address) + outcome;
        }
        std::fprintf(stderr, "lornit-sim: %s-> %s%s\n", hex.c_str(), lornit::sim::kindName(r.kind), outcome.c_str());
    }
}

// A device text with the device's address added, so that devices on one
// bus tell themselves apart.
std::string withAddress(const std::string& text, int address, const char* what) {
    std::string out = text + " (" + std::to_string(address) + ")";
    if (out.size() > 96) {
        badUsage(std::string(what) + " leaves no room for the address in the 96 bytes of a reply");
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    if (!options.settings.empty()) {
        applyWindowSettings(options);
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

    const bool bus = options.host.addresses.size() > 1;
    // Refuse texts that leave no room for the address before anything starts.
    const std::string id = options.id.value_or(lornit::sim::defaultIdText());
    const std::string version = options.version.value_or(lornit::sim::defaultVersionText());
    if (bus) {
        const int widest = *std::max_element(options.host.addresses.begin(), options.host.addresses.end());
        withAddress(id, widest, "--id");
        withAddress(version, widest, "--version");
    }

    std::optional<SimHost> host;
    try {
        host.emplace(options.host);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lornit-sim: %s\n", lornit::Printable(e.what()).c_str());
        return 1;
    }
    const auto& devices = host->devices();
    const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::vector<LiveValues> live;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        live.emplace_back(seed + static_cast<unsigned>(i));
        devices[i]->update([&](DeviceState& s) {
            s.idText = bus ? withAddress(id, s.address, "--id") : id;
            s.versionText = bus ? withAddress(version, s.address, "--version") : version;
            live[i].start(s, static_cast<std::uint32_t>(i) * 1'000'003u);
        });
        if (std::find(options.silent.begin(), options.silent.end(), devices[i]->state().address) !=
            options.silent.end()) {
            devices[i]->setFault(RequestKind::Any, lornit::sim::faults::silent());
        }
        const std::uint8_t address = devices[i]->state().address;
        for (const Latency& l : options.latencies) {
            if (!l.devices.empty() && std::find(l.devices.begin(), l.devices.end(), address) == l.devices.end()) {
                continue;
            }
            const std::vector<RequestKind> kinds = l.kinds.empty() ? std::vector{RequestKind::Any} : l.kinds;
            for (const RequestKind kind : kinds) {
                devices[i]->setFault(kind, lornit::sim::faults::late(l.ms));
            }
        }
    }

    const std::string& path = host->path();
    if (!options.link.empty() && !makeLink(options.link, path)) {
        return 1;
    }
    if (options.mapPort != 0 && !mapPortToLink(options)) {
        removeLink(options.link, path);
        return 1;
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    std::string silentText;
    for (const std::uint8_t a : options.silent) {
        silentText += (silentText.empty() ? "; silent: " : ",") + std::to_string(a);
    }
    for (const Latency& l : options.latencies) {
        const std::size_t colon = l.text.find(':');
        silentText += "; late " + std::to_string(l.ms) + " ms" +
                      (colon == std::string::npos ? "" : " (" + l.text.substr(colon + 1) + ")");
    }
    std::fprintf(stderr, "lornit-sim: %s %s %s on %s%s%s, %s%s; Ctrl+C stops it\n",
                 bus ? "devices" : "device", bus ? "at bus addresses" : "at bus address",
                 options.addressText.c_str(), path.c_str(), options.link.empty() ? "" : " and ",
                 lornit::Printable(options.link).c_str(),
                 options.host.pacing ? (options.host.baud == 19200 ? "paced at 19200 baud" : "paced at 9600 baud")
                                     : "not paced",
                 silentText.c_str());
    if (options.mapPort != 0) {
        std::fprintf(stderr, "lornit-sim: COM%d of %s now leads to %s\n", options.mapPort,
                     lornit::Printable(options.settings).c_str(), lornit::Printable(options.link).c_str());
    }

    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    int received = 0;
    while (true) {
        const timespec tick{0, 100'000'000};
        siginfo_t info{};
        const int sig = sigtimedwait(&stopSignals, &info, &tick);
        if (sig > 0) {
            received = sig;
            break;
        }
        const auto now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - last).count();
        last = now;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            devices[i]->update([&](DeviceState& s) { live[i].advance(s, seconds); });
        }
        drainRequests(devices, options.verbose);
    }

    host->stop();
    if (!options.link.empty()) {
        removeLink(options.link, path);
    }
    std::fprintf(stderr, "lornit-sim: stopped (%s)\n", strsignal(received));
    return 0;
}
