// lornit-sim's command line, in-process: what it accepts, what it refuses
// and why, and how the options shape the devices it serves.
#include "frames.h"
#include "sim_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace frames = lornit::test::frames;

using namespace lornit::sim;
using Action = ParsedSimCommand::Action;

namespace {

// Puts the program name first, as in argv, so each case lists only its options and the parser
// still sees a full command line.
ParsedSimCommand Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "lornit-sim");
    return ParseSimCommandLine(args);
}

// Builds the command line for failure messages. The separator is chosen by whether `s` is still
// empty, so a leading empty argument adds no space: {"", "x"} gives "x".
std::string Joined(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) {
        s += (s.empty() ? "" : " ") + a;
    }
    return s;
}

TEST(SimOptions, GoodCommandLines) {
    // One command line using every option that still ends in Run. "7-9" expands to 7, 8, 9 after 1
    // and 5. "--latency=20" is the inline form of a value. Both latencies are kept in the order
    // given.
    const ParsedSimCommand all =
        Parse({"--address", "1,5,7-9", "--id", "Прибор", "--version", "1.0", "--silent", "8", "--latency",
               "150:5,id", "--latency=20", "--baud", "19200", "--turnaround", "0", "--no-pacing", "--link", "/tmp/l",
               "--verbose"});
    ASSERT_EQ(all.action, Action::Run) << all.error;
    const SimOptions& o = all.options;
    EXPECT_EQ(o.host.addresses, (std::vector<std::uint8_t>{1, 5, 7, 8, 9}));
    EXPECT_EQ(o.addressText, "1,5,7-9");
    // Six Cyrillic letters arrive as UTF-8, two bytes each, and are kept as six single-byte
    // Windows-1251 codes.
    EXPECT_EQ(o.id, std::string("\xcf\xf0\xe8\xe1\xee\xf0")) << "stored in Windows-1251";
    EXPECT_EQ(o.version, std::string("1.0"));
    EXPECT_EQ(o.silent, (std::vector<std::uint8_t>{8}));
    ASSERT_EQ(o.latencies.size(), 2u);
    // "150:5,id" splits at the colon into milliseconds and a comma list. In that list, a number
    // names a device and a word names a request kind.
    EXPECT_EQ(o.latencies[0].ms, 150);
    EXPECT_EQ(o.latencies[0].devices, (std::vector<std::uint8_t>{5}));
    EXPECT_EQ(o.latencies[0].kinds, (std::vector<RequestKind>{RequestKind::DeviceId}));
    EXPECT_EQ(o.latencies[1].ms, 20);
    EXPECT_TRUE(o.latencies[1].devices.empty() && o.latencies[1].kinds.empty()) << "every device, every request";
    EXPECT_EQ(o.host.baud, 19200);
    EXPECT_EQ(o.host.turnaroundMs, 0.0);
    EXPECT_FALSE(o.host.pacing);
    EXPECT_EQ(o.link, "/tmp/l");
    EXPECT_TRUE(o.verbose);

    // With no options there is one device at address 1, 9600 baud, pacing on and no identity text.
    const ParsedSimCommand defaults = Parse({});
    ASSERT_EQ(defaults.action, Action::Run);
    EXPECT_EQ(defaults.options.host.addresses, (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(defaults.options.host.baud, 9600);
    EXPECT_TRUE(defaults.options.host.pacing);
    EXPECT_FALSE(defaults.options.id.has_value());

    // --map accepts "com6" in lower case and keeps only its number. It is accepted here because
    // --settings and --link are both present; the bad cases show that --map without them is
    // refused.
    const ParsedSimCommand demo = Parse({"--settings", "s.ini", "--map", "com6", "--link", "l"});
    ASSERT_EQ(demo.action, Action::Run) << demo.error;
    EXPECT_EQ(demo.options.mapPort, 6);
    EXPECT_EQ(demo.options.settings, "s.ini");

    // "--addr" and "--no-p" each match exactly one option, unlike "--ver" in the bad cases, which
    // matches both --version and --verbose.
    EXPECT_EQ(Parse({"--addr", "3", "--no-p"}).options.host.addresses, (std::vector<std::uint8_t>{3}))
        << "an unambiguous prefix names its option";
    EXPECT_EQ(Parse({"--help"}).action, Action::Help);
    // The order decides the outcome. Help is returned as soon as --help is read, but an unknown
    // option read first ends parsing with Usage before --help is reached.
    EXPECT_EQ(Parse({"--help", "--bogus"}).action, Action::Help) << "help as soon as it is seen";
    EXPECT_EQ(Parse({"--bogus", "--help"}).action, Action::Usage);
}

// Each case checks only a fragment of the message, so wording beyond the fragment may change.
// Address 128 is allowed and 129 is not, and --id fits at 96 bytes and fails at 97.
TEST(SimOptions, BadCommandLinesSayWhy) {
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
        {{"--settings", "x.ini", "--baud", "19200"}, "leave out --address and --baud"},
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
    };
    // Every bad line must end in Usage, never Run or Help, and its error must contain the case's
    // fragment.
    for (const auto& c : cases) {
        const ParsedSimCommand parsed = Parse(c.args);
        EXPECT_EQ(parsed.action, Action::Usage) << Joined(c.args);
        EXPECT_NE(parsed.error.find(c.says), std::string::npos) << Joined(c.args) << ": " << parsed.error;
    }
}

// --verbose comes first so the option under test is the last argument and has nothing after it to
// take as its value.
TEST(SimOptions, AnOptionWithoutItsValueSaysSo) {
    for (const char* option : {"--address", "--id", "--version", "--silent", "--latency", "--baud", "--settings",
                               "--map", "--turnaround", "--link"}) {
        const ParsedSimCommand parsed = Parse({"--verbose", option});
        EXPECT_EQ(parsed.action, Action::Usage) << option;
        EXPECT_EQ(parsed.error, std::string("option ") + option + " needs a value");
    }
}

// Control characters in the reason become \xNN: a newline becomes \x0a and ESC becomes \x1b. The
// message therefore stays one line followed by the hint.
TEST(SimOptions, AUsageErrorIsOneEscapedLineAndWhereToLook) {
    EXPECT_EQ(SimUsageMessage("unknown option --bogus"),
              "lornit-sim: unknown option --bogus\nTry 'lornit-sim --help'.\n");
    EXPECT_EQ(SimUsageMessage("bad '\n\x1b[2J'"), "lornit-sim: bad '\\x0a\\x1b[2J'\nTry 'lornit-sim --help'.\n");
}

// The window's settings replace both the address list and its text, here with 17. An empty result
// means nothing to warn about.
TEST(SimOptions, TheWindowsSettingsGiveTheAddressAndSpeed) {
    SimOptions o = Parse({"--settings", "demo.ini"}).options;
    EXPECT_EQ(ApplyWindowSettings(o, WindowLineSettings{17, 19200, true}), "");
    EXPECT_EQ(o.host.addresses, (std::vector<std::uint8_t>{17}));
    EXPECT_EQ(o.addressText, "17");
    EXPECT_EQ(o.host.baud, 19200);

    // With the third field false, the returned text warns about the empty speed list and about
    // pacing at 9600 baud. These are checked as substrings.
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
        // Each model gets its address before ConfigureDevices, which uses it to suffix the texts.
        devices.back()->update([a](DeviceState& s) { s.address = a; });
    }
    ConfigureDevices(parsed.options, devices);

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
    // The latency was limited to registers on address 1, so an identity request is answered with
    // no delay before it.
    EXPECT_EQ(id->silenceBeforeMs.front(), 0);
    const auto status = answer(*devices[0], frames::registerRequest(1, 0x22, 4));
    ASSERT_TRUE(status);
    // A register request (0x22, 4 registers) is a registers kind, so the 40 ms from
    // "40:1,registers" applies.
    EXPECT_EQ(status->silenceBeforeMs.front(), 40);
    EXPECT_FALSE(answer(*devices[1], frames::idRequest(5)));

    const SimOptions single = Parse({"--id", "Dev"}).options;
    // With a single address the text is not suffixed, unlike "Dev (1)" on a bus of two.
    EXPECT_EQ(DeviceIdText(single, 1), "Dev") << "a device alone keeps its text as given";
}

}  // namespace
