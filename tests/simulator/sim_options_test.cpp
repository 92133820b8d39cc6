// lornit-sim's command line, in-process: what it accepts, what it refuses
// and why, and how the options shape the devices it serves.
#include "simulator/sim_options.h"
#include "tests/support/frames.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace frames = lornit::test::frames;

using namespace lornit::sim;
using frames::Bytes;
using Action = ParsedSimCommand::Action;

namespace {

// ParseSimCommandLine takes the whole argument list with the program name first, so the tests pass
// only the options and this prepends the name.
ParsedSimCommand Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "lornit-sim");
    return ParseSimCommandLine(args);
}

// Joins the arguments with single spaces for failure messages; an empty list gives an empty
// string.
std::string Joined(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) {
        s += (s.empty() ? "" : " ") + a;
    }
    return s;
}

TEST(SimOptions, GoodCommandLines) {
    const ParsedSimCommand all =
        Parse({"--address", "1,5,7-9", "--id", "Прибор", "--version", "1.0", "--silent", "8", "--latency",
               "150:5,id", "--latency=20", "--baud", "19200", "--turnaround", "0", "--no-pacing", "--link", "/tmp/l",
               "--verbose"});
    // On a refusal the parser's error text is printed, so a failing run shows why.
    ASSERT_EQ(all.action, Action::Run) << all.error;
    const SimOptions& o = all.options;
    // Ranges are inclusive and expand in place: "1,5,7-9" gives 1, 5, then 7, 8, 9.
    EXPECT_EQ(o.host.addresses, (std::vector<std::uint8_t>{1, 5, 7, 8, 9}));
    // Besides the expanded list, the address text is kept exactly as typed.
    EXPECT_EQ(o.addressText, "1,5,7-9");
    // The UTF-8 text given on the command line is kept converted, so the expected bytes differ
    // from the typed text.
    EXPECT_EQ(o.id, std::string("\xcf\xf0\xe8\xe1\xee\xf0")) << "stored in Windows-1251";
    EXPECT_EQ(o.version, std::string("1.0"));
    EXPECT_EQ(o.silent, (std::vector<std::uint8_t>{8}));
    // Each --latency adds one entry in order. "150:5,id" splits at the colon into milliseconds and
    // a list whose items are sorted into device addresses (5) and request kinds (id).
    ASSERT_EQ(o.latencies.size(), 2u);
    EXPECT_EQ(o.latencies[0].ms, 150);
    EXPECT_EQ(o.latencies[0].devices, (std::vector<std::uint8_t>{5}));
    EXPECT_EQ(o.latencies[0].kinds, (std::vector<RequestKind>{RequestKind::DeviceId}));
    EXPECT_EQ(o.latencies[1].ms, 20);
    // A bare number, here through the "--latency=20" form, leaves both lists empty.
    EXPECT_TRUE(o.latencies[1].devices.empty() && o.latencies[1].kinds.empty()) << "every device, every request";
    EXPECT_EQ(o.host.baud, 19200);
    EXPECT_EQ(o.host.turnaroundMs, 0.0);
    EXPECT_FALSE(o.host.pacing);
    EXPECT_EQ(o.link, "/tmp/l");
    EXPECT_TRUE(o.verbose);

    // With no options: one device at address 1, 9600 baud, pacing on and no id text of its own.
    const ParsedSimCommand defaults = Parse({});
    ASSERT_EQ(defaults.action, Action::Run);
    EXPECT_EQ(defaults.options.host.addresses, (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(defaults.options.host.baud, 9600);
    EXPECT_TRUE(defaults.options.host.pacing);
    EXPECT_FALSE(defaults.options.id.has_value());

    // --speed is lornit-read's name for it, so one line reads both programs alike.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--speed", "19200"},
                                                 std::vector<std::string>{"--speed=19200"},
                                                 std::vector<std::string>{"--baud", "9600", "--speed", "19200"}}) {
        // Both spellings of --speed are accepted, and a --speed after --baud replaces the earlier
        // value: "--baud 9600 --speed 19200" ends at 19200.
        const ParsedSimCommand speed = Parse(args);
        ASSERT_EQ(speed.action, Action::Run) << Joined(args) << ": " << speed.error;
        EXPECT_EQ(speed.options.host.baud, 19200) << Joined(args);
    }

    // "com6" in lower case gives port 6. --map is only accepted together with --settings and
    // --link, as the refused lines below show.
    const ParsedSimCommand demo = Parse({"--settings", "s.ini", "--map", "com6", "--link", "l"});
    ASSERT_EQ(demo.action, Action::Run) << demo.error;
    EXPECT_EQ(demo.options.mapPort, 6);
    EXPECT_EQ(demo.options.settings, "s.ini");

    // "--addr" and "--no-p" each match one option; an ambiguous prefix such as "--ver" is refused
    // below.
    EXPECT_EQ(Parse({"--addr", "3", "--no-p"}).options.host.addresses, (std::vector<std::uint8_t>{3}))
        << "an unambiguous prefix names its option";
    EXPECT_EQ(Parse({"--help"}).action, Action::Help);
    // Parsing stops at --help, so a later unknown option goes unseen; an unknown option before it
    // is reported first, as a usage error.
    EXPECT_EQ(Parse({"--help", "--bogus"}).action, Action::Help) << "help as soon as it is seen";
    EXPECT_EQ(Parse({"--bogus", "--help"}).action, Action::Usage);
}

TEST(SimOptions, EventsAtCountsRequests) {
    const ParsedSimCommand parsed =
        Parse({"--address", "1-3", "--event", "2:5:short:32", "--event", "1,3:7:glitch:1,3-4:-1000",
               "--event=2:8:glitch:all:4000000000", "--event", "2:9:glitch:16:+2000000", "--event", "2:9:reset",
               "--event", "3:12:replace:1:3500000000", "--event", "1:1:replace", "--event", "3:0:no-id:4", "--event", "1:3:gone:2",
               "--count-per-request", "--truth", "/tmp/t.json"});
    ASSERT_EQ(parsed.action, Action::Run) << parsed.error;
    const SimOptions& o = parsed.options;
    EXPECT_TRUE(o.countPerRequest);
    EXPECT_EQ(o.truth, "/tmp/t.json");
    // "1,3:7:..." names two addresses and yields one event for each, so nine --event options give
    // ten events.
    ASSERT_EQ(o.events.size(), 10u) << "one per address listed";
    using Kind = CountsEvent::Kind;
    // Expected events in command-line order, the two-address event split in address order.
    // Channels are a bitmask with channel 1 at bit 0, so "1,3-4" is 0b1101, "all" 0xFFFF and "16"
    // 0x8000. A change "-K" is Down by K, "+K" Up by K and a plain value To that value.
    const struct {
        std::uint8_t address;
        int request;
        Kind kind;
        std::uint16_t channels;
        CountsEvent::Change change;
        std::uint32_t value;
        int bytesOrTimes;
    } expected[] = {
        {2, 5, Kind::ShortReply, 0, CountsEvent::Change::To, 0, 32},
        {1, 7, Kind::Glitch, 0b1101, CountsEvent::Change::Down, 1000, 0},
        {3, 7, Kind::Glitch, 0b1101, CountsEvent::Change::Down, 1000, 0},
        {2, 8, Kind::Glitch, 0xFFFF, CountsEvent::Change::To, 4'000'000'000u, 0},
        {2, 9, Kind::Glitch, 0x8000, CountsEvent::Change::Up, 2'000'000, 0},
        {2, 9, Kind::Reset, 0, CountsEvent::Change::To, 0, 0},
        {3, 12, Kind::Replace, 0b1, CountsEvent::Change::To, 3'500'000'000u, 0},
        {1, 1, Kind::Replace, 0, CountsEvent::Change::To, 0, 0},
        {3, 0, Kind::NoId, 0, CountsEvent::Change::To, 0, 4},
        {1, 3, Kind::Gone, 0, CountsEvent::Change::To, 0, 2},
    };
    for (std::size_t i = 0; i < o.events.size(); ++i) {
        const auto& x = expected[i];
        const CountsEvent& e = o.events[i].event;
        EXPECT_EQ(o.events[i].address, x.address) << i;
        EXPECT_EQ(e.request, x.request) << i;
        EXPECT_EQ(e.kind, x.kind) << i;
        EXPECT_EQ(e.channels, x.channels) << i;
        EXPECT_EQ(e.change, x.change) << i;
        EXPECT_EQ(e.value, x.value) << i;
        // short keeps its number in bytes while no-id and gone keep theirs in times, so the check
        // reads whichever member the kind uses.
        EXPECT_EQ(x.kind == Kind::NoId || x.kind == Kind::Gone ? e.times : e.bytes, x.bytesOrTimes) << i;
    }
    // Each event keeps the whole option text, both addresses included, for the copy at address 1
    // as well.
    EXPECT_EQ(o.events[1].text, "1,3:7:glitch:1,3-4:-1000");

    // The replacement tells itself apart, and on a bus adds its address too.
    std::vector<std::unique_ptr<DeviceModel>> devices;
    // Models are made in the order of the expanded addresses 1, 2, 3, so devices[2] is address 3.
    for (const std::uint8_t a : o.host.addresses) {
        devices.push_back(std::make_unique<DeviceModel>());
        devices.back()->update([a](DeviceState& s) { s.address = a; });
    }
    ConfigureDevices(o, devices);
    const Bytes request = frames::memoryRequest(3, 0x0400, 64);
    // Twelve memory requests to address 3 bring it to its twelfth counts request, where the
    // "3:12:replace:1:3500000000" event swaps in a replacement whose channel 1 (counts[0]) starts
    // at 3,500,000,000.
    for (int i = 0; i < 12; ++i) {
        devices[2]->receive(request.data(), request.size());
    }
    // After the replace event the device answers with the replacement's id text. With three
    // addresses served that text carries " (3)" and still differs from the normal device text.
    EXPECT_EQ(devices[2]->state().idText, ReplacementIdText(o, 3));
    EXPECT_NE(ReplacementIdText(o, 3), DeviceIdText(o, 3));
    EXPECT_NE(ReplacementVersionText(o, 3), DeviceVersionText(o, 3));
    EXPECT_NE(ReplacementIdText(o, 3).find(" (3)"), std::string::npos);
    EXPECT_EQ(devices[2]->state().counts[0], 3'500'000'000u);
    EXPECT_EQ(devices[2]->truth().size(), 2u);
}

TEST(SimOptions, BadCommandLinesSayWhy) {
    // Each case must end in a usage error whose text contains the phrase; the match is by
    // substring, so many cases check only the start of the message. Addresses run from 0 to 128.
    // The 96-byte limit on --id and --version shrinks on a bus: with addresses "1,100" a 91-byte
    // text plus the 6-byte " (100)" needs 97 bytes. For --event, N runs from 1 to 1000000000, and
    // only no-id may use 0.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--address", "256"}, "--address needs addresses from 0 to 128"},
        {{"--address", "129"}, "--address needs addresses from 0 to 128"},
        {{"--address", "-1"}, "--address needs"},
        {{"--address", "7x"}, "--address needs"},
        {{"--address", "9-7"}, "--address has a falling range '9-7'"},
        {{"--address", "1,,2"}, "--address needs"},
        {{"--address", ""}, "--address needs"},
        {{"--baud", "4800"}, "--baud must be 9600 or 19200, not '4800'"},
        {{"--baud", "19200x"}, "--baud must be 9600 or 19200"},
        {{"--speed", "4800"}, "--speed must be 9600 or 19200, not '4800'"},
        {{"--speed=1920"}, "--speed must be 9600 or 19200, not '1920'"},
        {{"--turnaround", "1001"}, "--turnaround needs milliseconds from 0 to 1000, not '1001'"},
        {{"--id", "中文"}, "--id must be UTF-8 text that Windows-1251 can express"},
        {{"--id", std::string(97, 'x')}, "--id is longer than the 96 bytes one reply can carry"},
        {{"--version", std::string(97, 'x')}, "--version is longer than the 96 bytes"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"--ver", "x"}, "unknown option --ver"},  // --version or --verbose
        {{"-x"}, "unknown option -x"},
        {{"extra"}, "unexpected argument 'extra'"},
        {{"--", "x"}, "unexpected argument 'x'"},
        {{"--link", ""}, "--link needs a path"},
        {{"--settings="}, "--settings needs a file"},
        {{"--address", "1,5", "--silent", "2"}, "--silent 2 is not one of the --address devices"},
        {{"--map", "COM1"}, "--map writes the --link path into the --settings file; it needs both"},
        {{"--settings", "x.ini", "--map", "COM7", "--link", "y"}, "--map needs a port from COM1 to COM6, not 'COM7'"},
        {{"--map", "COM0"}, "--map needs a port from COM1 to COM6"},
        {{"--settings", "x.ini", "--address", "3"}, "--settings gives the address and speed"},
        {{"--settings", "x.ini", "--baud", "19200"}, "leave out --address and --speed (--baud)"},
        {{"--settings", "x.ini", "--speed", "19200"}, "leave out --address and --speed"},
        {{"--address", "1,100", "--id", std::string(91, 'x')}, "--id leaves no room for the address in the 96 bytes"},
        {{"--address", "1,100", "--version", std::string(91, 'x')}, "--version leaves no room for the address"},
        {{"--latency", "-1"}, "--latency needs milliseconds from 0 to 10000, not '-1'"},
        {{"--latency", "10001"}, "--latency needs milliseconds"},
        {{"--latency", "soon"}, "--latency needs milliseconds"},
        {{"--latency", ":id"}, "--latency needs milliseconds"},
        {{"--latency", "150:"}, "--latency 150: has an empty item after the ':'"},
        {{"--latency", "150:1,,id"}, "has an empty item"},
        {{"--latency", "150:ids"}, "--latency needs addresses"},
        {{"--latency", "150:2"}, "--latency 150:2: 2 is not one of the --address devices"},
        {{"--event", "1:5"}, "--event 1:5: needs ADDRESS:N:KIND, N the device's n-th counts request"},
        {{"--event", "2:5:reset"}, "--event 2:5:reset: 2 is not one of the --address devices"},
        {{"--event", "200:5:reset"}, "--event needs addresses from 0 to 128"},
        {{"--event", "1:x:reset"}, "--event 1:x:reset: N must be the number of a counts request, 1 to 1000000000"},
        {{"--event", "1:+5:reset"}, "N must be the number of a counts request"},
        {{"--event", "1:1000000001:reset"}, "N must be the number"},
        {{"--event", "1:0:reset"}, "--event 1:0:reset: only no-id may come before the first counts request (0)"},
        {{"--event", "1:5:explode"}, "the kind must be short, glitch, reset, replace, no-id or gone, not 'explode'"},
        {{"--event", "1:5:reset:now"}, "reset takes nothing more"},
        {{"--event", "1:5:short"}, "short needs the data bytes the reply carries, 0 to 63 of the 64 asked for"},
        {{"--event", "1:5:short:64"}, "short needs the data bytes"},
        {{"--event", "1:5:short:-1"}, "short needs the data bytes"},
        {{"--event", "1:5:glitch:1"}, "glitch needs CHANNELS:CHANGE, CHANGE -K (down by K), +K (up by K) or V (to V)"},
        {{"--event", "1:5:glitch:1:"}, "glitch needs CHANNELS:CHANGE"},
        {{"--event", "1:5:glitch:17:0"}, "needs channels 1 to 16 such as 1,3-5 or 'all', not '17'"},
        {{"--event", "1:5:glitch:0:0"}, "needs channels 1 to 16"},
        {{"--event", "1:5:glitch:1,1:0"}, "needs channels 1 to 16"},
        {{"--event", "1:5:glitch::0"}, "needs channels 1 to 16"},
        {{"--event", "1:5:glitch:1:4294967296"}, "the change must be a count from 0 to 4294967295, not '4294967296'"},
        {{"--event", "1:5:glitch:1:--5"}, "the change must be a count"},
        {{"--event", "1:5:glitch:1:+0"}, "a change by 0 is no glitch"},
        {{"--event", "1:5:replace:1"}, "replace takes nothing more, or CHANNELS:COUNT"},
        {{"--event", "1:5:replace:1:x"}, "the start count must be a count from 0 to 4294967295, not 'x'"},
        {{"--event", "1:5:no-id"}, "no-id needs how many identification requests go unanswered, 1 to 1000"},
        {{"--event", "1:5:no-id:0"}, "no-id needs how many"},
        {{"--event", "1:5:gone"}, "gone needs how many requests go unanswered, this one first, 1 to 1000"},
        {{"--event", "1:5:gone:1001"}, "gone needs how many"},
        {{"--event", "1:5:reset", "--event", "1:5:reset"},
         "--event 1:5:reset: device 1 has that kind of event at that request already"},
        {{"--truth="}, "--truth needs a file"},
    };
    // Every case runs through the same Parse, so the program name comes first as in a real call.
    for (const auto& c : cases) {
        const ParsedSimCommand parsed = Parse(c.args);
        EXPECT_EQ(parsed.action, Action::Usage) << Joined(c.args);
        EXPECT_NE(parsed.error.find(c.says), std::string::npos) << Joined(c.args) << ": " << parsed.error;
    }
}

// Each option that takes a value is put last, after --verbose, so nothing follows it; each must
// then give this exact message.
TEST(SimOptions, AnOptionWithoutItsValueSaysSo) {
    for (const char* option : {"--address", "--id", "--version", "--silent", "--latency", "--baud", "--settings",
                               "--map", "--turnaround", "--link", "--event", "--truth"}) {
        const ParsedSimCommand parsed = Parse({"--verbose", option});
        EXPECT_EQ(parsed.action, Action::Usage) << option;
        EXPECT_EQ(parsed.error, std::string("option ") + option + " needs a value");
    }
}

// The message names the program, then adds a line pointing to --help. Control characters are
// escaped as \xNN, so the newline becomes \x0a and the escape byte \x1b, and the error stays on
// one line.
TEST(SimOptions, AUsageErrorIsOneEscapedLineAndWhereToLook) {
    EXPECT_EQ(SimUsageMessage("unknown option --bogus"),
              "lornit-sim: unknown option --bogus\nTry 'lornit-sim --help'.\n");
    EXPECT_EQ(SimUsageMessage("bad '\n\x1b[2J'"), "lornit-sim: bad '\\x0a\\x1b[2J'\nTry 'lornit-sim --help'.\n");
}

// ApplyWindowSettings replaces the addresses, the address text and the baud with the values from
// WindowLineSettings, and returns an empty string when it has nothing to warn about.
TEST(SimOptions, TheWindowsSettingsGiveTheAddressAndSpeed) {
    SimOptions o = Parse({"--settings", "demo.ini"}).options;
    EXPECT_EQ(ApplyWindowSettings(o, WindowLineSettings{17, 19200, true}), "");
    EXPECT_EQ(o.host.addresses, (std::vector<std::uint8_t>{17}));
    EXPECT_EQ(o.addressText, "17");
    EXPECT_EQ(o.host.baud, 19200);

    // A false third field draws a warning that names the settings file and the speed it paces at,
    // 9600 here from the second field.
    const std::string warning = ApplyWindowSettings(o, WindowLineSettings{3, 9600, false});
    EXPECT_NE(warning.find("demo.ini leaves the window's speed list empty"), std::string::npos) << warning;
    EXPECT_NE(warning.find("pacing at 9600 baud"), std::string::npos) << warning;
}

TEST(SimOptions, DevicesGetTheirTextsSilenceAndLatency) {
    const ParsedSimCommand parsed =
        Parse({"--address", "1,5", "--id", "Dev", "--silent", "5", "--latency", "40:1,registers"});
    ASSERT_EQ(parsed.action, Action::Run) << parsed.error;
    std::vector<std::unique_ptr<DeviceModel>> devices;
    for (const std::uint8_t a : {std::uint8_t{1}, std::uint8_t{5}}) {
        devices.push_back(std::make_unique<DeviceModel>());
        devices.back()->update([a](DeviceState& s) { s.address = a; });
    }
    ConfigureDevices(parsed.options, devices);

    // On a bus of two, each text gets " (address)" added; the version text does too, starting from
    // defaultVersionText when --version is not given.
    EXPECT_EQ(devices[0]->state().idText, "Dev (1)") << "each device on a bus adds its address";
    EXPECT_EQ(devices[1]->state().idText, "Dev (5)");
    EXPECT_EQ(devices[0]->state().versionText, defaultVersionText() + " (1)");

    // Address 1: registers late, the rest at once. Address 5: silent.
    auto answer = [](DeviceModel& d, const frames::Bytes& request) {
        const auto answers = d.receive(request.data(), request.size());
        return answers.size() == 1 ? answers[0].reply : std::nullopt;
    };
    const auto id = answer(*devices[0], frames::idRequest(1));
    ASSERT_TRUE(id);
    // The first silenceBeforeMs entry is the pause before the reply: "40:1,registers" delays only
    // register requests at address 1, so the id reply waits 0 and the register reply waits 40.
    EXPECT_EQ(id->silenceBeforeMs.front(), 0);
    const auto status = answer(*devices[0], frames::registerRequest(1, 0x22, 4));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->silenceBeforeMs.front(), 40);
    // Address 5 was made silent, so its id request gets no reply.
    EXPECT_FALSE(answer(*devices[1], frames::idRequest(5)));

    // With only the default address, DeviceIdText returns the text without any " (address)"
    // suffix.
    const SimOptions single = Parse({"--id", "Dev"}).options;
    EXPECT_EQ(DeviceIdText(single, 1), "Dev") << "a device alone keeps its text as given";
}

}  // namespace
