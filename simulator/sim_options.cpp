/*
 * Turns the simulator's command line into SimOptions and then sets each DeviceModel up from them.
 * ParseSimCommandLine feeds every option to a small parser in the anonymous namespace, which
 * either fills SimOptions or throws UsageError through refuse. The single catch turns the first
 * refusal into a Usage result carrying its message, so parsing stops at the first error. Once all
 * options are read, checkCombination applies the rules that span options and defaults the address
 * list to 1. ConfigureDevices then matches each device's own address against the options to give
 * it its texts, events, silence and latency faults.
 */
#include "simulator/sim_options.h"

#include "device_link/address_list.h"
#include "device_link/printable.h"
#include "device_link/protocol.h"
#include "settings/settings_schema.h"
#include "simulator/win1251.h"

#include <getopt.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace lornit::sim {

namespace {

// Thrown inside the parser only: what ParseSimCommandLine reports.
struct UsageError {
    // Copied unchanged into ParsedSimCommand::error by the catch in ParseSimCommandLine.
    std::string message;
};

// Every parse failure goes through here. Throwing instead of returning lets deeply nested helpers,
// such as the lambdas inside eventOption, abandon the whole parse at once.
[[noreturn]] void refuse(std::string message) { throw UsageError{std::move(message)}; }

// Decimal only. Like strtol it accepts leading blanks and a sign, so " 5" and "+5" both give 5.
// Empty text, trailing characters ("12x") and values out of long's range give nullopt.
std::optional<long> parseInt(const char* s) {
    if (s == nullptr || *s == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    // strtol sets errno only on failure, so a stale ERANGE left over from earlier would otherwise
    // reject a good number.
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    // Empty input was refused above, so a text with no digits ("abc") leaves end at its first
    // character and fails here too.
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    return v;
}

// The reply limit spelled out once for the error messages below.
const std::string kReplyRoom = std::to_string(protocol::kMaxReplyData);

// The length check counts Windows-1251 bytes, one per character, not UTF-8 bytes. A Cyrillic
// letter therefore costs one byte of the reply here, not two.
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

// Only the option name is added: the wording of the error comes from ParseAddressList.
std::vector<std::uint8_t> addressList(const char* text, const char* option) {
    auto list = ParseAddressList(text);
    if (!list.ok()) {
        refuse(std::string(option) + " " + list.error);
    }
    return list.addresses;
}

// Everything before the first ':' is the delay. After it, a comma list in which the known words
// become request kinds and every other item is joined back into one address list. For example,
// "150:2,id" gives ms 150, kinds {DeviceId} and devices {2}. Without a colon, kinds and devices
// stay empty.
Latency latencyOption(const char* text) {
    Latency l;
    l.text = text;
    const std::string all = text;
    // With no colon, substr(0, npos) takes the whole text as the delay.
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
        // Catches "150:" and "150:2,,id" alike.
        if (item.empty()) {
            refuse("--latency " + all + " has an empty item after the ':'");
        }
        const auto* kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                        [&](const auto& k) { return item == k.first; });
        if (kind != std::end(kKinds)) {
            l.kinds.push_back(kind->second);
        } else {
            // Rejoining with commas lets ParseAddressList read ranges such as "5-7" across the
            // items, as if typed together.
            addresses += (addresses.empty() ? "" : ",") + item;
        }
        if (comma == std::string::npos) {
            break;
        }
        from = comma + 1;
    }
    // When only kinds are named, devices stays empty, which ConfigureDevices reads as every
    // device.
    if (!addresses.empty() || l.kinds.empty()) {
        l.devices = addressList(addresses.c_str(), "--latency");
    }
    return l;
}

// A decimal number of digits only (no sign, no blanks) up to `max`.
std::optional<std::uint64_t> parseDigits(const std::string& s, std::uint64_t max) {
    // At most ten digits keeps stoull far below 2^64, so it cannot throw. Leading zeros pass, so
    // "007" gives 7.
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const std::uint64_t v = std::stoull(s);
    return v <= max ? std::optional(v) : std::nullopt;
}

// Empty parts are kept: "a::b" gives {"a", "", "b"}, and a trailing colon gives a trailing empty
// part. Callers' part counts therefore see them.
std::vector<std::string> splitColons(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (true) {
        const std::size_t colon = text.find(':', from);
        parts.push_back(text.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
        if (colon == std::string::npos) {
            return parts;
        }
        from = colon + 1;
    }
}

// The largest uint32_t, so the cast in eventOption's count lambda keeps every accepted value.
constexpr std::uint64_t kCountTop = 4'294'967'295u;
constexpr int kMaxEventRequest = 1'000'000'000;

// --event ADDRESSES:N:KIND[:ARGUMENTS], one event per address listed.
std::vector<DeviceEvent> eventOption(const char* text) {
    // For example, "1,2:5:short:10" splits into {"1,2", "5", "short", "10"} and yields two events,
    // one for device 1 and one for device 2, each at its fifth counts request.
    const std::string all = text;
    const std::vector<std::string> parts = splitColons(all);
    const auto bad = [&](const std::string& why) { refuse("--event " + all + ": " + why); };
    if (parts.size() < 3) {
        bad("needs ADDRESS:N:KIND, N the device's n-th counts request");
    }
    const std::vector<std::uint8_t> addresses = addressList(parts[0].c_str(), "--event");
    const auto n = parseDigits(parts[1], kMaxEventRequest);
    if (!n) {
        bad("N must be the number of a counts request, 1 to " + std::to_string(kMaxEventRequest) + ", not '" +
            parts[1] + "'");
    }
    const std::string& kind = parts[2];
    // The number of parts after KIND. Each kind below demands an exact count of them.
    const std::size_t arguments = parts.size() - 3;
    // Builds a 16-bit mask with bit c-1 for channel c, for example "1,3" gives 0x0005. A number
    // outside 1 to 16 adds no bit, so the popcount falls short of the list size and the list is
    // refused.
    const auto channels = [&](const std::string& list) {
        if (list == "all") {
            return std::uint16_t{0xFFFF};
        }
        const AddressList numbers = ParseAddressList(list);
        std::uint16_t bits = 0;
        for (const std::uint8_t c : numbers.addresses) {
            bits = static_cast<std::uint16_t>(bits | (c >= 1 && c <= 16 ? 1u << (c - 1) : 0u));
        }
        if (!numbers.ok() || std::popcount(bits) != static_cast<int>(numbers.addresses.size())) {
            bad("needs channels 1 to 16 such as 1,3-5 or 'all', not '" + list + "'");
        }
        return bits;
    };
    // Any uint32_t value, 0 included; kCountTop is its top.
    const auto count = [&](const std::string& value, const char* what) {
        const auto v = parseDigits(value, kCountTop);
        if (!v) {
            bad(std::string(what) + " must be a count from 0 to 4294967295, not '" + value + "'");
        }
        return static_cast<std::uint32_t>(*v);
    };

    // Built once and copied for each listed address at the end.
    CountsEvent e;
    e.request = static_cast<int>(*n);
    if (kind == "short") {
        e.kind = CountsEvent::Kind::ShortReply;
        // Exactly one argument, 0 to 63; a missing or extra argument leaves bytes empty and is
        // refused.
        const auto bytes = arguments == 1 ? parseDigits(parts[3], 63) : std::nullopt;
        if (!bytes) {
            bad("short needs the data bytes the reply carries, 0 to 63 of the 64 asked for");
        }
        e.bytes = static_cast<int>(*bytes);
    } else if (kind == "glitch") {
        e.kind = CountsEvent::Kind::Glitch;
        // The empty check must come first: substr(1) on an empty CHANGE would throw
        // std::out_of_range instead of refusing.
        if (arguments != 2 || parts[4].empty()) {
            bad("glitch needs CHANNELS:CHANGE, CHANGE -K (down by K), +K (up by K) or V (to V)");
        }
        e.channels = channels(parts[3]);
        const std::string& change = parts[4];
        // Only the first character picks the direction. "+5" means up by 5, "-5" down by 5, and
        // "7" becomes 7. A lone "+" or "-" leaves empty digits, which count refuses.
        e.change = change[0] == '-' ? CountsEvent::Change::Down
                   : change[0] == '+' ? CountsEvent::Change::Up
                                      : CountsEvent::Change::To;
        e.value = count(e.change == CountsEvent::Change::To ? change : change.substr(1), "the change");
        // "-0" and "+0" would change nothing, whereas "0" (set to 0) is accepted.
        if (e.change != CountsEvent::Change::To && e.value == 0) {
            bad("a change by 0 is no glitch");
        }
    } else if (kind == "reset") {
        e.kind = CountsEvent::Kind::Reset;
        if (arguments != 0) {
            bad("reset takes nothing more");
        }
    } else if (kind == "replace") {
        e.kind = CountsEvent::Kind::Replace;
        // Without arguments, channels and value keep their CountsEvent defaults.
        if (arguments != 0 && arguments != 2) {
            bad("replace takes nothing more, or CHANNELS:COUNT the new device starts those channels at");
        }
        if (arguments == 2) {
            e.channels = channels(parts[3]);
            e.value = count(parts[4], "the start count");
        }
    } else if (kind == "no-id") {
        e.kind = CountsEvent::Kind::NoId;
        // no-id and gone share the range 1 to 1000; 0 is refused although parseDigits allows it.
        const auto times = arguments == 1 ? parseDigits(parts[3], 1000) : std::nullopt;
        if (!times || *times == 0) {
            bad("no-id needs how many identification requests go unanswered, 1 to 1000");
        }
        e.times = static_cast<int>(*times);
    } else if (kind == "gone") {
        e.kind = CountsEvent::Kind::Gone;
        const auto times = arguments == 1 ? parseDigits(parts[3], 1000) : std::nullopt;
        if (!times || *times == 0) {
            bad("gone needs how many requests go unanswered, this one first, 1 to 1000");
        }
        e.times = static_cast<int>(*times);
    } else {
        bad("the kind must be short, glitch, reset, replace, no-id or gone, not '" + kind + "'");
    }
    // For example, "1:0:reset" is refused here, while "1:0:no-id:2" passes.
    if (e.request == 0 && e.kind != CountsEvent::Kind::NoId) {
        bad("only no-id may come before the first counts request (0)");
    }
    std::vector<DeviceEvent> events;
    // The full option text goes with each event so checkCombination can quote it.
    for (const std::uint8_t a : addresses) {
        events.push_back({all, a, e});
    }
    return events;
}

// The COM number of a --map value, COM1 to the last the window offers.
int mapOption(const std::string& name) {
    // The returned number goes into mapPort, where 0 means --map was not given (see
    // checkCombination).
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

// A single device, even one given by --address, is not a bus, so its texts carry no address
// suffix.
bool onBus(const SimOptions& o) { return o.host.addresses.size() > 1; }

// A device text with the device's address added.
std::string withAddress(const std::string& text, int address) {
    // For example, text "X" and address 5 give "X (5)".
    return text + " (" + std::to_string(address) + ")";
}

// A text that cannot be encoded becomes empty; it is only used with the fixed replacement texts
// below.
std::string fromUtf8Text(const char* utf8) { return encodeWin1251(utf8).value_or(std::string()); }

// o.id and o.version already hold Windows-1251 bytes from toDeviceText.
std::string idText(const SimOptions& o) { return o.id.value_or(defaultIdText()); }
std::string versionText(const SimOptions& o) { return o.version.value_or(defaultVersionText()); }

// The checks that span several options.
void checkCombination(SimOptions& o, bool addressGiven, bool baudGiven) {
    // It runs after all options are read, so the order on the command line does not matter.
    if (!o.settings.empty() && (addressGiven || baudGiven)) {
        refuse("--settings gives the address and speed; leave out --address and --speed (--baud)");
    }
    // mapPort 0 means --map was absent.
    if (o.mapPort != 0 && (o.settings.empty() || o.link.empty())) {
        refuse("--map writes the --link path into the --settings file; it needs both");
    }
    // The default must be set before the served checks below, so "--silent 1" works without
    // --address.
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
    // Pairwise over earlier events. The same device, request and kind twice is refused, but
    // different kinds at one request are allowed. For example, "--event 1:5:reset --event
    // 1-2:5:reset" is refused for device 1.
    for (std::size_t i = 0; i < o.events.size(); ++i) {
        const DeviceEvent& e = o.events[i];
        if (!served(o, e.address)) {
            refuse("--event " + e.text + ": " + std::to_string(e.address) + " is not one of the --address devices");
        }
        for (std::size_t j = 0; j < i; ++j) {
            const DeviceEvent& other = o.events[j];
            if (other.address == e.address && other.event.request == e.event.request &&
                other.event.kind == e.event.kind) {
                refuse("--event " + e.text + ": device " + std::to_string(e.address) +
                       " has that kind of event at that request already");
            }
        }
    }
    if (onBus(o)) {
        // Texts that leave no room for the address are refused before
        // anything starts.
        const int widest = *std::max_element(o.host.addresses.begin(), o.host.addresses.end());
        // The version text is checked exactly as the identification text is, since both get the
        // suffix.
        for (const auto& [text, what] : {std::pair{idText(o), "--id"}, std::pair{versionText(o), "--version"}}) {
            if (withAddress(text, widest).size() > static_cast<std::size_t>(protocol::kMaxReplyData)) {
                refuse(std::string(what) + " leaves no room for the address in the " + kReplyRoom +
                       " bytes of a reply");
            }
        }
    }
}

}  // namespace

// The limits in this text are written by hand. They mirror the checks in this file (speed 9600 or
// 19200, turnaround 0 to 1000, latency 0 to 10000), so change both together.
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
           "  --speed RATE       9600 or 19200: the speed replies are paced at (default 9600)\n"
           "  --baud RATE        the same as --speed\n"
           "  --settings FILE    take the address and speed from the window's settings.ini\n"
           "                     ([Global] BusAddr and Speed, as the window reads them)\n"
           "  --map COMn         with --settings and --link: write [Ports] COMn=<link>\n"
           "                     into that file before serving (n from 1 to 6)\n"
           "  --turnaround MS    device think time before each reply, 0 to 1000 (default 3)\n"
           "  --no-pacing        send every reply at once instead of at line speed\n"
           "  --link PATH        also make PATH a symbolic link to the terminal\n"
           "                     (an existing link is replaced; removed again on exit)\n"
           "  --event ADDRESSES:N:KIND[:ARGUMENTS]\n"
           "                     a one-off event at the devices' own N-th counts request\n"
           "                     (retries included; never by time); may be repeated:\n"
           "                       short:B           the reply carries B (0 to 63) count bytes\n"
           "                       glitch:CH:CHANGE  the reply shows channels CH (1,3-5 or all)\n"
           "                                         down by K (-K), up by K (+K) or at V (V);\n"
           "                                         the counting goes on unchanged\n"
           "                       reset             the counts start again from 0\n"
           "                       replace[:CH:V]    another device from then on (other texts,\n"
           "                                         counts from 0, channels CH from V)\n"
           "                       no-id:K           the next K identification and version\n"
           "                                         requests go unanswered (N 0: from the start)\n"
           "                       gone:K            this and the next K-1 requests of any kind\n"
           "                                         go unanswered, as if unplugged\n"
           "  --count-per-request\n"
           "                     counts grow by a fixed step at each counts request instead\n"
           "                     of with time, so what a reader reads is exact\n"
           "  --truth FILE       at exit, write what each device truly counted into FILE\n"
           "                     (JSON lines: increases, resets, what no reader could see)\n"
           "  --verbose          print every request and whether it was answered\n"
           "  --help             show this text\n"
           "\n"
           "Texts are given in UTF-8 and sent in Windows-1251, as the device does.\n";
}

std::string SimUsageMessage(const std::string& error) {
    // Printable is applied because the error may echo text taken straight from the command line.
    return "lornit-sim: " + Printable(error) + "\nTry 'lornit-sim --help'.\n";
}

// arguments[0] is taken as the program name, as in argv. Options are handled in order, so --help
// returns at once and skips everything after it, while an error before it is still reported.
ParsedSimCommand ParseSimCommandLine(const std::vector<std::string>& arguments) {
    enum {
        // The values start at 1000, so they can never clash with the ':' and '?' that getopt_long
        // returns itself.
        kAddress = 1000, kId, kVersion, kSilent, kLatency, kBaud, kSettings, kMap, kTurnaround, kNoPacing, kLink, kVerbose,
        kEvent, kCountPerRequest, kTruth, kHelp,
    };
    // getopt_long needs the all-zero entry that ends the table.
    static const option longOptions[] = {
        {"address", required_argument, nullptr, kAddress},
        {"id", required_argument, nullptr, kId},
        {"version", required_argument, nullptr, kVersion},
        {"silent", required_argument, nullptr, kSilent},
        {"latency", required_argument, nullptr, kLatency},
        {"speed", required_argument, nullptr, kBaud},
        {"baud", required_argument, nullptr, kBaud},  // the same: lornit-read calls it --speed
        {"settings", required_argument, nullptr, kSettings},
        {"map", required_argument, nullptr, kMap},
        {"turnaround", required_argument, nullptr, kTurnaround},
        {"no-pacing", no_argument, nullptr, kNoPacing},
        {"link", required_argument, nullptr, kLink},
        {"verbose", no_argument, nullptr, kVerbose},
        {"event", required_argument, nullptr, kEvent},
        {"count-per-request", no_argument, nullptr, kCountPerRequest},
        {"truth", required_argument, nullptr, kTruth},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };

    // getopt_long reorders its argv: it gets a copy.
    std::vector<std::string> args = arguments;
    // getopt_long skips argv[0], so a name is supplied when none was given.
    if (args.empty()) {
        args.emplace_back("lornit-sim");
    }
    // These pointers point into the strings of args, which must stay unchanged until parsing ends.
    // getopt_long only reorders the pointers, not the strings.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    // The terminating null that argv conventionally ends with.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    ParsedSimCommand result;
    SimOptions& o = result.options;
    bool addressGiven = false;
    bool baudGiven = false;
    try {
        // With glibc, setting optind to 0 also resets getopt's hidden scanning state, which
        // setting it to 1 would not.
        optind = 0;  // starts getopt_long afresh for every command line
        // getopt_long prints nothing of its own; every message comes through refuse.
        opterr = 0;
        int c = 0;
        // The argument getopt_long has just taken.
        const auto previous = [] { return static_cast<std::size_t>(optind - 1); };
        // The leading ':' makes a missing value come back as ':' rather than '?'.
        int longIndex = 0;
        while ((c = getopt_long(argc, argv.data(), ":", longOptions, &longIndex)) != -1) {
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
                        refuse(std::string("--") + longOptions[longIndex].name + " must be 9600 or 19200, not '" +
                               optarg + "'");
                    }
                    o.host.baud = static_cast<int>(*v);
                    baudGiven = true;
                    break;
                }
                case kSettings:
                    // "--settings=" gives an empty value, which getopt_long accepts as given.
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
                case kEvent: {
                    std::vector<DeviceEvent> more = eventOption(optarg);
                    o.events.insert(o.events.end(), more.begin(), more.end());
                    break;
                }
                case kCountPerRequest: o.countPerRequest = true; break;
                case kTruth:
                    if (*optarg == '\0') {
                        refuse("--truth needs a file");
                    }
                    o.truth = optarg;
                    break;
                case kHelp: result.action = ParsedSimCommand::Action::Help; return result;
                // For an option at the end of the line with no value, optind-1 is the option
                // itself. For example, "lornit-sim --id" reports "--id".
                case ':': refuse(std::string("option ") + argv[previous()] + " needs a value");
                default: refuse(std::string("unknown option ") + argv[previous()]);
            }
        }
        // getopt_long moves non-options to the end, so optind points at the first of them. Only
        // that one is named.
        if (optind < argc) {
            refuse(std::string("unexpected argument '") + argv[static_cast<std::size_t>(optind)] + "'");
        }
        // The cross-option checks run only when every option was accepted.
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
    // This replaces whatever addresses were set with the window's single address, so the texts
    // lose their suffix (onBus is false).
    options.host.addresses = {window.address};
    options.addressText = std::to_string(window.address);
    options.host.baud = window.baud;
    // An empty return means no warning. Otherwise the warning is returned, but window.baud is used
    // for pacing regardless.
    if (window.speedSelected) {
        return {};
    }
    return Printable(options.settings) +
           " leaves the window's speed list empty (Speed is neither 0 nor 1); pacing at " +
           std::to_string(window.baud) + " baud";
}

std::string DeviceIdText(const SimOptions& options, std::uint8_t address) {
    // On a bus each device gets its own suffixed text, for example the default text followed by "
    // (5)" for device 5.
    return onBus(options) ? withAddress(idText(options), address) : idText(options);
}

std::string DeviceVersionText(const SimOptions& options, std::uint8_t address) {
    return onBus(options) ? withAddress(versionText(options), address) : versionText(options);
}

std::string ReplacementIdText(const SimOptions& options, std::uint8_t address) {
    // A different serial number from the help text's default, so a replaced device is
    // distinguishable. It is converted to Windows-1251 like user texts.
    const std::string text = fromUtf8Text("ЛОРНИТ-16 зав. № 0057");
    return onBus(options) ? withAddress(text, address) : text;
}

std::string ReplacementVersionText(const SimOptions& options, std::uint8_t address) {
    const std::string text = fromUtf8Text("ПО вер. 2.08");
    return onBus(options) ? withAddress(text, address) : text;
}

void ConfigureDevices(const SimOptions& options, const std::vector<std::unique_ptr<DeviceModel>>& devices) {
    for (const auto& device : devices) {
        // The address is read from the device's state, so each device must already carry its
        // address when this is called.
        const std::uint8_t address = device->state().address;
        std::vector<CountsEvent> events;
        for (const DeviceEvent& e : options.events) {
            if (e.address == address) {
                CountsEvent& added = events.emplace_back(e.event);
                // Only Replace events get texts, the replacement device's own, suffixed on a bus
                // like the normal ones.
                if (added.kind == CountsEvent::Kind::Replace) {
                    added.idText = ReplacementIdText(options, address);
                    added.versionText = ReplacementVersionText(options, address);
                }
            }
        }
        device->setEvents(std::move(events));
        device->update([&](DeviceState& s) {
            s.idText = DeviceIdText(options, address);
            s.versionText = DeviceVersionText(options, address);
        });
        // Silence covers every request kind.
        if (std::find(options.silent.begin(), options.silent.end(), address) != options.silent.end()) {
            device->setFault(RequestKind::Any, faults::silent());
        }
        for (const Latency& l : options.latencies) {
            // A latency without devices applies to every device; one with devices skips the
            // others.
            if (!l.devices.empty() && std::find(l.devices.begin(), l.devices.end(), address) == l.devices.end()) {
                continue;
            }
            // No kinds means the delay covers every request (RequestKind::Any).
            const std::vector<RequestKind> kinds = l.kinds.empty() ? std::vector{RequestKind::Any} : l.kinds;
            for (const RequestKind kind : kinds) {
                device->setFault(kind, faults::late(l.ms));
            }
        }
    }
}

}  // namespace lornit::sim
