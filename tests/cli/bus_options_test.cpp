// lornit-read's bus options, in-process: when a run is a bus run, and the
// combinations refused.
#include "cli/bus_options.h"
#include "cli/full_program.h"
#include "cli/options.h"
#include "cli/outlets/network_outlets.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using lornit::cli::ParseCommandLine;
using lornit::cli::ParsedCommand;
using Action = ParsedCommand::Action;

ParsedCommand Parse(QStringList args) {
    return ParseCommandLine(QStringList{"lornit-read", "--port", "/dev/ttyUSB0"} + args);
}

TEST(BusOptions, WhichRunsAreBusRunsAndWhatTheyRead) {
    struct Case {
        QStringList args;
        std::vector<std::uint8_t> addresses;  // empty: not a bus run
    };
    const Case cases[] = {
        {{"--interval", "750", "--address", "1,5,7-9"}, {1, 5, 7, 8, 9}},
        {{"--interval", "750", "--address", "3", "--mqtt", "mqtt://b"}, {3}},
        {{"--interval", "750", "--mqtt", "mqtts://b", "--mqtt-ca", "/ca.crt"}, {0}},
        {{"--interval", "750", "--address", "3", "--json", "--events"}, {3}},
        {{"--interval", "750", "--address", "3"}, {}},  // the single-device polling, as before
        {{"--address", "3"}, {}},
    };
    for (const Case& c : cases) {
        const ParsedCommand p = Parse(c.args);
        ASSERT_EQ(p.action, Action::Run) << c.args.join(' ').toStdString() << ": " << p.error.toStdString();
        EXPECT_EQ(p.options.bus.addresses, c.addresses) << c.args.join(' ').toStdString();
    }
    const ParsedCommand full = Parse({"--interval", "1000", "--address", "1-2", "--mqtt", "mqtt://b:1884",
                                      "--mqtt-prefix", "plant/hall2", "--mqtt-credentials", "/etc/lornit/c",
                                      "--mqtt-queue", "500", "--json", "--events"});
    ASSERT_EQ(full.action, Action::Run) << full.error.toStdString();
    const auto& bus = full.options.bus;
    EXPECT_EQ(bus.mqttUrl, "mqtt://b:1884");
    EXPECT_EQ(bus.mqttPrefix, "plant/hall2");
    EXPECT_EQ(bus.mqttCredentials, "/etc/lornit/c");
    EXPECT_EQ(bus.mqttQueue, 500);
    EXPECT_TRUE(bus.events);
    EXPECT_TRUE(full.options.json);

    struct Metrics {
        const char* given;
        std::string host;
        std::uint16_t port;
    };
    for (const Metrics& m : {Metrics{"9100", "127.0.0.1", 9100}, Metrics{"0.0.0.0:9101", "0.0.0.0", 9101},
                             Metrics{"[::1]:9102", "::1", 9102}}) {
        const ParsedCommand p = Parse({"--interval", "1000", "--metrics", m.given, "--metrics-textfile", "/var/lib/x"});
        ASSERT_EQ(p.action, Action::Run) << m.given << ": " << p.error.toStdString();
        EXPECT_EQ(p.options.bus.metricsHost, m.host);
        EXPECT_EQ(p.options.bus.metricsPort, m.port);
        EXPECT_EQ(p.options.bus.metricsTextfile, "/var/lib/x");
    }
    EXPECT_FALSE(bus.haDiscovery);
    EXPECT_FALSE(bus.channelTopics);

    const ParsedCommand ha = Parse({"--interval", "1000", "--mqtt", "mqtt://b", "--ha-discovery", "--ha-prefix",
                                    "ha/plant/", "--mqtt-channel-topics"});
    ASSERT_EQ(ha.action, Action::Run) << ha.error.toStdString();
    EXPECT_TRUE(ha.options.bus.haDiscovery);
    EXPECT_TRUE(ha.options.bus.channelTopics);
    EXPECT_EQ(ha.options.bus.haPrefix, "ha/plant") << "a trailing '/' is dropped";
    // The live page: loopback unless a host is given.
    const std::tuple<const char*, const char*, int> pages[] = {
        {":8080", "127.0.0.1", 8080}, {"8081", "127.0.0.1", 8081}, {"0.0.0.0:80", "0.0.0.0", 80}, {"[::1]:9", "::1", 9}};
    for (const auto& [given, host, port] : pages) {
        const ParsedCommand p = Parse({"--interval", "1000", "--address", "1-2", "--http", given});
        ASSERT_EQ(p.action, Action::Run) << given << ": " << p.error.toStdString();
        EXPECT_EQ(p.options.bus.httpHost, host) << given;
        EXPECT_EQ(p.options.bus.httpPort, port) << given;
    }
    const ParsedCommand named = Parse({"--interval", "1000", "--http", ":8080", "--http-host-name", "lornit.plant.example",
                                       "--http-host-name", "hall-pc"});
    ASSERT_EQ(named.action, Action::Run) << named.error.toStdString();
    EXPECT_EQ(named.options.bus.httpHostNames, (std::vector<std::string>{"lornit.plant.example", "hall-pc"}));
    // Only an address other than the loopback is said to be reachable.
    for (const char* loopback : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) {
        EXPECT_TRUE(lornit::cli::NetworkReachWarning(loopback).isEmpty()) << loopback;
    }
    for (const char* network : {"0.0.0.0", "::", "192.0.2.7"}) {
        EXPECT_TRUE(lornit::cli::NetworkReachWarning(network).contains("reachable from the network")) << network;
    }
    // Modbus TCP: the same addresses, and lornit-read-full serves it.
    for (const auto& [given, host, port] : pages) {
        const ParsedCommand p = Parse({"--interval", "1000", "--address", "1-2", "--modbus", given});
        ASSERT_EQ(p.action, Action::Run) << given << ": " << p.error.toStdString();
        EXPECT_EQ(p.options.bus.modbusHost, host) << given;
        EXPECT_EQ(p.options.bus.modbusPort, port) << given;
        EXPECT_TRUE(lornit::cli::NeedsFullProgram(p.options)) << given;
    }
}

TEST(BusOptions, RefusedCombinations) {
    const std::pair<QStringList, const char*> cases[] = {
        {{"--address", "1,2"}, "--address must be a whole number"},  // a list only with --interval
        {{"--mqtt", "mqtt://b"}, "need --interval"},
        {{"--interval", "100", "--address", "1,2", "--events"}, "give --json too"},
        {{"--interval", "100", "--address", "1,200"}, "needs addresses from 0 to 128"},
        {{"--interval", "100", "--address", "5-1"}, "has a falling range"},
        {{"--interval", "100", "--mqtt-ca", "/ca"}, "need --mqtt"},
        {{"--interval", "100", "--mqtt", "mqtt://b", "--mqtt-queue", "5"}, "from 10 to 1000000"},
        {{"--metrics", "9100"}, "need --interval"},
        {{"--metrics-textfile", "/tmp"}, "need --interval"},
        {{"--interval", "100", "--metrics", "host.example:9100"}, "is not an IP address"},
        {{"--interval", "100", "--metrics", "127.0.0.1:99999"}, "--metrics: '127.0.0.1:99999' is not HOST:PORT"},
        {{"--interval", "100", "--metrics-textfile", ""}, "needs a directory"},
        {{"--interval", "100", "--ha-discovery"}, "--ha-discovery and --mqtt-channel-topics need --mqtt"},
        {{"--interval", "100", "--mqtt-channel-topics"}, "need --mqtt"},
        {{"--interval", "100", "--mqtt", "mqtt://b", "--ha-prefix", "ha"}, "--ha-prefix needs --ha-discovery"},
        {{"--interval", "100", "--mqtt", "mqtt://b", "--ha-discovery", "--ha-prefix", "ha/+/x"}, "without '+', '#'"},
        {{"--interval", "100", "--mqtt", "mqtt://b", "--ha-discovery", "--ha-prefix", "a//b"}, "empty levels"},
        // Topics the broker cannot take would leave every message undelivered.
        {{"--interval", "100", "--mqtt", "mqtt://b", "--mqtt-prefix", "plant/\x1b[2J"}, "--mqtt-prefix: the topic"},
        {{"--interval", "100", "--mqtt", "mqtt://b", "--mqtt-prefix", "plant\rhall"}, "control characters"},
        {{"--interval", "100", "--mqtt", "mqtt://b", "--mqtt-prefix", QString::fromUtf8("a/\u0085")}, "control"},
        {{"--interval", "100", "--mqtt", "mqtt://b", "--mqtt-prefix", "a/+"}, "--mqtt-prefix: the topic"},
        {{"--interval", "100", "--mqtt", "mqtt://b", "--mqtt-prefix", "a/#"}, "--mqtt-prefix: the topic"},
        {{"--interval", "100", "--mqtt", "mqtt://b", "--mqtt-prefix", "/a"}, "--mqtt-prefix: the topic"},
        {{"--interval", "100", "--mqtt", "mqtt://b", "--mqtt-prefix", QString(1025, 'p')}, "at most 1024 bytes"},
        {{"--interval", "100", "--mqtt", "mqtt://b", "--ha-discovery", "--ha-prefix", "ha\x07"}, "--ha-prefix: the"},
        {{"--interval", "100", "--line", QString::fromUtf8("hall\u009b2")}, "--line must be one topic level"},
        {{"--interval", "100", "--line", QString(1025, 'l')}, "--line must be one topic level"},
        {{"--http", "127.0.0.1:8080"}, "--http needs --interval"},
        {{"--interval", "100", "--http", "127.0.0.1:80800"}, "--http: '127.0.0.1:80800' is not HOST:PORT"},
        {{"--interval", "100", "--http", "plant.local:8080"}, "--http: 'plant.local' is not an IP address"},
        {{"--interval", "100", "--http-host-name", "a.example"}, "--http-host-name needs --http"},
        {{"--interval", "100", "--http", ":8080", "--http-host-name", "evil.example/x"}, "must be a host name"},
        {{"--interval", "100", "--http", ":8080", "--http-host-name", ""}, "must be a host name"},
        {{"--modbus", "1502"}, "--modbus needs --interval"},
        {{"--interval", "100", "--modbus", "127.0.0.1:70000"}, "--modbus: '127.0.0.1:70000' is not HOST:PORT"},
        {{"--interval", "100", "--modbus", "plc.local:502"}, "--modbus: 'plc.local' is not an IP address"},
    };
    for (const auto& [args, says] : cases) {
        const ParsedCommand p = Parse(args);
        EXPECT_EQ(p.action, Action::Usage) << args.join(' ').toStdString();
        EXPECT_TRUE(p.error.contains(QString::fromLatin1(says)))
            << args.join(' ').toStdString() << ": " << p.error.toStdString();
    }
}

}  // namespace
