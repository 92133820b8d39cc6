// lornit-sim: one simulated ЛОРНИТ device on a new pseudo-terminal, for
// trying the window program (or any other client) without the hardware.
// The device behaves like a running integrator: counts grow at a different
// rate per channel, and now and then a channel reports a break or a short
// circuit and a limit switch closes or opens.
#include "sim_host.h"
#include "win1251.h"

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

using lornit::sim::DeviceState;
using lornit::sim::HostOptions;
using lornit::sim::SimHost;

namespace {

constexpr int kBadUsage = 2;

void usage(std::FILE* to) {
    std::fputs(
        "Usage: lornit-sim [options]\n"
        "Serves one simulated ЛОРНИТ device on a new pseudo-terminal and prints the\n"
        "terminal's path on standard output. Runs until Ctrl+C or SIGTERM.\n"
        "\n"
        "  --address N        bus address, 0 to 255 (default 1)\n"
        "  --id TEXT          identification text (default \"ЛОРНИТ-16 зав. № 0042\")\n"
        "  --version TEXT     software version text (default \"ПО вер. 2.07\")\n"
        "  --baud RATE        9600 or 19200: the speed replies are paced at (default 9600)\n"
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
    std::fprintf(stderr, "lornit-sim: %s\nTry 'lornit-sim --help'.\n", message.c_str());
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

struct Options {
    HostOptions host;
    int address = 1;
    std::optional<std::string> id;
    std::optional<std::string> version;
    std::string link;
    bool verbose = false;
};

Options parse(int argc, char** argv) {
    enum { kAddress = 1000, kId, kVersion, kBaud, kTurnaround, kNoPacing, kLink, kVerbose, kHelp };
    static const option longOptions[] = {
        {"address", required_argument, nullptr, kAddress},
        {"id", required_argument, nullptr, kId},
        {"version", required_argument, nullptr, kVersion},
        {"baud", required_argument, nullptr, kBaud},
        {"turnaround", required_argument, nullptr, kTurnaround},
        {"no-pacing", no_argument, nullptr, kNoPacing},
        {"link", required_argument, nullptr, kLink},
        {"verbose", no_argument, nullptr, kVerbose},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    opterr = 0;
    int c = 0;
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        switch (c) {
            case kAddress: {
                const auto v = parseInt(optarg);
                if (!v || *v < 0 || *v > 255) {
                    badUsage(std::string("--address needs a number from 0 to 255, not '") + optarg + "'");
                }
                o.address = static_cast<int>(*v);
                break;
            }
            case kId: o.id = toDeviceText(optarg, "--id"); break;
            case kVersion: o.version = toDeviceText(optarg, "--version"); break;
            case kBaud: {
                const auto v = parseInt(optarg);
                if (!v || (*v != 9600 && *v != 19200)) {
                    badUsage(std::string("--baud must be 9600 or 19200, not '") + optarg + "'");
                }
                o.host.baud = static_cast<int>(*v);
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
    return o;
}

// Makes `path` a symbolic link to `target`. Only a symbolic link is ever
// replaced: anything else at that path belongs to someone else.
bool makeLink(const std::string& path, const std::string& target) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "lornit-sim: %s exists and is not a symbolic link; not replacing it\n",
                         path.c_str());
            return false;
        }
        if (unlink(path.c_str()) != 0) {
            std::fprintf(stderr, "lornit-sim: cannot remove the old link %s: %s\n", path.c_str(),
                         std::strerror(errno));
            return false;
        }
    }
    if (symlink(target.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "lornit-sim: cannot create the link %s: %s\n", path.c_str(), std::strerror(errno));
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

    void start(DeviceState& s) {
        // Counts of a device that has been running for a while; channel 16
        // is close to the top of the 32-bit counter and wraps within a minute.
        static constexpr std::uint32_t kStart[16] = {
            120034, 5501, 998877, 0, 43210, 765432, 3141592, 27182,
            0, 1618033, 4242, 99999, 12345678, 777, 2024, 4294800000u,
        };
        for (std::size_t c = 0; c < s.counts.size(); ++c) {
            s.counts[c] = kStart[c];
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

// Takes the device's request log, printing it when asked; taking it keeps a
// simulator that runs for days from holding every request it ever saw.
void drainRequests(lornit::sim::DeviceModel& device, bool print) {
    const auto log = device.takeRequests();
    if (!print) {
        return;
    }
    for (const auto& r : log) {
        std::string hex;
        for (const std::uint8_t b : r.frame) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02X ", b);
            hex += buf;
        }
        std::fprintf(stderr, "lornit-sim: %s-> %s%s\n", hex.c_str(), lornit::sim::kindName(r.kind),
                     !r.forThisDevice ? " (other address, ignored)" : r.answered ? ", answered" : ", not answered");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);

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
        std::fprintf(stderr, "lornit-sim: %s\n", e.what());
        return 1;
    }
    auto& device = host->device();
    LiveValues live(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    device.update([&](DeviceState& s) {
        s.address = static_cast<std::uint8_t>(options.address);
        if (options.id) {
            s.idText = *options.id;
        }
        if (options.version) {
            s.versionText = *options.version;
        }
        live.start(s);
    });

    const std::string& path = host->path();
    if (!options.link.empty() && !makeLink(options.link, path)) {
        return 1;
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "lornit-sim: device at bus address %d on %s%s%s, %s; Ctrl+C stops it\n", options.address,
                 path.c_str(), options.link.empty() ? "" : " and ", options.link.c_str(),
                 options.host.pacing ? (options.host.baud == 19200 ? "paced at 19200 baud" : "paced at 9600 baud")
                                     : "not paced");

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
        device.update([&](DeviceState& s) { live.advance(s, seconds); });
        drainRequests(device, options.verbose);
    }

    host->stop();
    if (!options.link.empty()) {
        removeLink(options.link, path);
    }
    std::fprintf(stderr, "lornit-sim: stopped (%s)\n", strsignal(received));
    return 0;
}
