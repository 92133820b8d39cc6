/*
 * Declares the bus-mode options on a QCommandLineParser and, once the parser has run, checks them
 * and copies them into a BusOptions. AddBusOptions must be called before parsing and
 * ReadBusOptions after it, since the second reads both its own options and general ones such as
 * --interval, --store, --report, --json and --address. ReadBusOptions stops at the first misuse it
 * finds and puts a one-line message in `error`; fields it set before that point stay set. It also
 * decides whether the run polls a bus, and fills the address list only in that case.
 */
#include "cli/bus_options.h"

#include "device_link/address_list.h"

#include "plant/publish/mqtt_config.h"
#include "plant/record/reading_record.h"
#include "plant/serve/listen_address.h"

#include <QCommandLineParser>
#include <QRegularExpression>

namespace lornit::cli {

// Only options that take a third string, the value name, expect a value; --events,
// --mqtt-channel-topics and --ha-discovery are plain switches read with isSet.
void AddBusOptions(QCommandLineParser& parser) {
    parser.addOptions({
        {QStringLiteral("events"),
         QStringLiteral("With --interval and --json: also print lamp changes as their own JSON lines.")},
        {QStringLiteral("line"),
         QStringLiteral("Name of the line in records and MQTT topics, one topic level (default: the port's "
                        "path, /dev/ttyUSB0 giving ttyUSB0; the service passes its instance name)."),
         QStringLiteral("name")},
        {QStringLiteral("stats"),
         QStringLiteral("With --interval: write statistics (rounds, readings and failures per device) to "
                        "standard error every SECONDS, 0 for never (default 3600, never on a terminal)."),
         QStringLiteral("seconds")},
        {QStringLiteral("mqtt"),
         QStringLiteral("With --interval: publish readings and events to this broker, "
                        "mqtt://host[:port] or mqtts://host[:port]."),
         QStringLiteral("url")},
        {QStringLiteral("mqtt-ca"), QStringLiteral("CA certificate that signed the mqtts:// broker's certificate."),
         QStringLiteral("file")},
        {QStringLiteral("mqtt-prefix"), QStringLiteral("Topic prefix (default lornit/<host name>)."),
         QStringLiteral("topic")},
        {QStringLiteral("mqtt-credentials"),
         QStringLiteral("File with username= and password= lines (default: the environment variables "
                        "LORNIT_MQTT_USERNAME and LORNIT_MQTT_PASSWORD)."),
         QStringLiteral("file")},
        {QStringLiteral("mqtt-queue"),
         QStringLiteral("Messages kept while the broker is away, 10 to 1000000 (default 10000)."),
         QStringLiteral("n")},
        {QStringLiteral("metrics"),
         QStringLiteral("With --interval: serve Prometheus metrics at http://HOST:PORT/metrics; HOST is "
                        "127.0.0.1 when only a port is given."),
         QStringLiteral("host:port")},
        {QStringLiteral("metrics-textfile"),
         QStringLiteral("With --interval: after every round write the metrics to DIR/lornit_<line>.prom, "
                        "for node-exporter's textfile collector."),
         QStringLiteral("dir")},
        {QStringLiteral("mqtt-channel-topics"),
         QStringLiteral("Also publish each channel's total and rate on topics of their own, "
                        "<prefix>/<line>/<address>/<channel>/total and .../rate.")},
        {QStringLiteral("ha-discovery"),
         QStringLiteral("Publish Home Assistant MQTT discovery configs for every device and each device's "
                        "availability.")},
        {QStringLiteral("ha-prefix"),
         QStringLiteral("Home Assistant's discovery prefix (default homeassistant)."), QStringLiteral("topic")},
        {QStringLiteral("http"),
         QStringLiteral("With --interval: serve a live page of the bus (read-only) at HOST:PORT; the host is "
                        "127.0.0.1 unless given, such as 127.0.0.1:8080 or :8080; see docs/live-page.md."),
         QStringLiteral("host:port")},
        {QStringLiteral("http-host-name"),
         QStringLiteral("With --http: a name the page answers for, such as a reverse proxy's or an alias of "
                        "this machine; repeatable. Requests naming any host but the page's address, localhost "
                        "and this machine's names are refused (421)."),
         QStringLiteral("name")},
        {QStringLiteral("modbus"),
         QStringLiteral("With --interval: serve every device as a Modbus TCP unit (read-only; the unit id is "
                        "the bus address) at HOST:PORT; HOST is 127.0.0.1 when only a port is given; see "
                        "docs/modbus.md."),
         QStringLiteral("host:port")},
        {QStringLiteral("central"),
         QStringLiteral("With --store and --interval: copy the store's quarter-hour totals to this central "
                        "PostgreSQL database, postgresql://[user@]host[:port]/database, without a password; with "
                        "--report: report from it, every line or --line's; see docs/central.md."),
         QStringLiteral("url")},
        {QStringLiteral("central-credentials"),
         QStringLiteral("With --central: a file with username= and password= lines (else libpq's PGPASSWORD, "
                        "~/.pgpass or PGPASSFILE)."),
         QStringLiteral("file")},
        {QStringLiteral("central-ca"),
         QStringLiteral("With --central: the CA certificate that signed the server's; the connection then uses "
                        "TLS and checks the server's name."),
         QStringLiteral("file")},
    });
}

// Checks run in a fixed order, so a command line with several mistakes reports only the first one
// met here. For example, --mqtt-queue 5 without --mqtt is reported as needing --mqtt, not as out
// of range.
bool ReadBusOptions(const QCommandLineParser& parser, BusOptions& bus, QString& error) {
    bus.events = parser.isSet(QStringLiteral("events"));
    bus.line = parser.value(QStringLiteral("line"));
    // An empty --line value still goes through the name checks, because isSet is true for it.
    if (parser.isSet(QStringLiteral("line"))) {
        // One level of the topics, so what a prefix must be too.
        const std::string name = bus.line.toStdString();
        std::string why;
        // The name must pass both checks: IsLineName for records and CheckTopicPrefix so that it
        // can stand in a topic; one message covers either failure.
        if (!plant::IsLineName(name) || !plant::CheckTopicPrefix(name, why)) {
            error = QStringLiteral("--line must be one topic level of at most %1 bytes: no '/', '+', '#', blanks or "
                                   "control characters")
                        .arg(plant::kMaxTopicPrefixBytes);
            return false;
        }
    }
    if (parser.isSet(QStringLiteral("stats"))) {
        bool ok = false;
        const long seconds = parser.value(QStringLiteral("stats")).toLong(&ok);
        // The upper bound is one week, 7 × 86400 = 604800 seconds. A value of 0 is kept and later
        // turns statistics off.
        if (!ok || seconds < 0 || seconds > 7 * 86'400) {
            error = QStringLiteral("--stats must be a whole number of seconds from 0 to 604800");
            return false;
        }
        // The value is checked before --interval is required, so a malformed number is reported
        // even when --interval is also missing.
        if (!parser.isSet(QStringLiteral("interval"))) {
            error = QStringLiteral("--stats needs --interval");
            return false;
        }
        bus.statsSeconds = seconds;
    }
    bus.mqttUrl = parser.value(QStringLiteral("mqtt"));
    bus.mqttCa = parser.value(QStringLiteral("mqtt-ca"));
    bus.mqttPrefix = parser.value(QStringLiteral("mqtt-prefix"));
    // An explicitly given empty prefix is still sent to CheckTopicPrefix, which decides whether it
    // is accepted.
    if (parser.isSet(QStringLiteral("mqtt-prefix"))) {
        // Refused here, with the usage errors: a prefix the broker cannot
        // take would leave every message of the run undelivered.
        std::string why;
        const auto prefix = plant::CheckTopicPrefix(bus.mqttPrefix.toStdString(), why);
        if (!prefix) {
            error = QStringLiteral("--mqtt-prefix: %1").arg(QString::fromStdString(why));
            return false;
        }
        // The checked form returned by CheckTopicPrefix replaces the text the user typed.
        bus.mqttPrefix = QString::fromStdString(*prefix);
    }
    bus.mqttCredentials = parser.value(QStringLiteral("mqtt-credentials"));
    const bool mqtt = parser.isSet(QStringLiteral("mqtt"));
    // Any of these four without --mqtt is a usage error, reported in a single message that names
    // all four.
    const bool mqttDetail = parser.isSet(QStringLiteral("mqtt-ca")) || parser.isSet(QStringLiteral("mqtt-prefix")) ||
                            parser.isSet(QStringLiteral("mqtt-credentials")) ||
                            parser.isSet(QStringLiteral("mqtt-queue"));
    if (mqttDetail && !mqtt) {
        error = QStringLiteral("--mqtt-ca, --mqtt-prefix, --mqtt-credentials and --mqtt-queue need --mqtt");
        return false;
    }
    bus.haDiscovery = parser.isSet(QStringLiteral("ha-discovery"));
    bus.channelTopics = parser.isSet(QStringLiteral("mqtt-channel-topics"));
    // These two only change what is published, so each requires --mqtt.
    if ((bus.haDiscovery || bus.channelTopics) && !mqtt) {
        error = QStringLiteral("--ha-discovery and --mqtt-channel-topics need --mqtt");
        return false;
    }
    // --ha-prefix is refused without --ha-discovery, which in turn needs --mqtt, so the chain is
    // checked in that order.
    if (parser.isSet(QStringLiteral("ha-prefix"))) {
        if (!bus.haDiscovery) {
            error = QStringLiteral("--ha-prefix needs --ha-discovery");
            return false;
        }
        std::string why;
        const auto prefix = plant::CheckTopicPrefix(parser.value(QStringLiteral("ha-prefix")).toStdString(), why);
        if (!prefix) {
            error = QStringLiteral("--ha-prefix: %1").arg(QString::fromStdString(why));
            return false;
        }
        bus.haPrefix = QString::fromStdString(*prefix);
    }
    if (parser.isSet(QStringLiteral("mqtt-queue"))) {
        bool ok = false;
        const long n = parser.value(QStringLiteral("mqtt-queue")).toLong(&ok);
        // The bounds are inclusive: 10 and 1000000 are accepted, 9 is refused.
        if (!ok || n < 10 || n > 1'000'000) {
            error = QStringLiteral("--mqtt-queue must be a whole number from 10 to 1000000");
            return false;
        }
        bus.mqttQueue = n;
    }
    // The --interval rule applies to both metric outputs at once, before either value is parsed.
    const bool metrics = parser.isSet(QStringLiteral("metrics")) || parser.isSet(QStringLiteral("metrics-textfile"));
    if (metrics && !parser.isSet(QStringLiteral("interval"))) {
        error = QStringLiteral("--metrics and --metrics-textfile need --interval");
        return false;
    }
    if (parser.isSet(QStringLiteral("metrics"))) {
        std::string why;
        if (!plant::ParseListenAddress(parser.value(QStringLiteral("metrics")).toStdString(), bus.metricsHost,
                                       bus.metricsPort, why)) {
            error = QStringLiteral("--metrics: %1").arg(QString::fromStdString(why));
            return false;
        }
    }
    if (parser.isSet(QStringLiteral("metrics-textfile"))) {
        bus.metricsTextfile = parser.value(QStringLiteral("metrics-textfile"));
        // isSet is true for an empty value such as --metrics-textfile=, so emptiness is checked
        // separately.
        if (bus.metricsTextfile.isEmpty()) {
            error = QStringLiteral("--metrics-textfile needs a directory");
            return false;
        }
    }
    // The raw --http text is kept in bus.http as well as the parsed host and port; later checks
    // use its emptiness as the sign that the page was asked for.
    if (parser.isSet(QStringLiteral("http"))) {
        bus.http = parser.value(QStringLiteral("http"));
        std::string why;
        if (!plant::ParseListenAddress(bus.http.toStdString(), bus.httpHost, bus.httpPort, why)) {
            error = QStringLiteral("--http: %1").arg(QString::fromStdString(why));
            return false;
        }
        if (!parser.isSet(QStringLiteral("interval"))) {
            error = QStringLiteral("--http needs --interval");
            return false;
        }
    }
    // A name must start with a letter or digit and may run to 253 characters: one leading
    // character, up to 251 middle ones, and one final letter, digit or dot. A single character
    // such as "a" matches through the optional group.
    static const QRegularExpression hostName(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9.])?$"));
    // The option may repeat, and each value is checked in turn. The first use without --http fails
    // before its text is looked at.
    for (const QString& name : parser.values(QStringLiteral("http-host-name"))) {
        if (bus.http.isEmpty()) {
            error = QStringLiteral("--http-host-name needs --http");
            return false;
        }
        if (!hostName.match(name).hasMatch()) {
            error = QStringLiteral("--http-host-name must be a host name (letters, digits, '-' and '.'): %1").arg(name);
            return false;
        }
        bus.httpHostNames.push_back(name.toStdString());
    }
    if (parser.isSet(QStringLiteral("modbus"))) {
        std::string why;
        if (!plant::ParseListenAddress(parser.value(QStringLiteral("modbus")).toStdString(), bus.modbusHost,
                                       bus.modbusPort, why)) {
            error = QStringLiteral("--modbus: %1").arg(QString::fromStdString(why));
            return false;
        }
        if (!parser.isSet(QStringLiteral("interval"))) {
            error = QStringLiteral("--modbus needs --interval");
            return false;
        }
    }
    bus.centralUrl = parser.value(QStringLiteral("central"));
    bus.centralCredentials = parser.value(QStringLiteral("central-credentials"));
    bus.centralCa = parser.value(QStringLiteral("central-ca"));
    // An empty URL would otherwise read as "no central copy" and silently turn off what was asked
    // for.
    if (parser.isSet(QStringLiteral("central")) && bus.centralUrl.isEmpty()) {
        error = QStringLiteral("--central needs a URL");
        return false;
    }
    // Either detail option alone is refused without --central.
    if ((parser.isSet(QStringLiteral("central-credentials")) || parser.isSet(QStringLiteral("central-ca"))) &&
        !parser.isSet(QStringLiteral("central"))) {
        error = QStringLiteral("--central-credentials and --central-ca need --central");
        return false;
    }
    // With --report, --central serves reporting and needs neither --store nor --interval;
    // otherwise it copies a running store and needs both.
    if (parser.isSet(QStringLiteral("central")) && !parser.isSet(QStringLiteral("report")) &&
        (!parser.isSet(QStringLiteral("interval")) || !parser.isSet(QStringLiteral("store")))) {
        error = QStringLiteral("--central copies a store: it needs --store and --interval (or --report)");
        return false;
    }
    // Leading and trailing whitespace is allowed, so " 7 " still counts as a single number.
    static const QRegularExpression plainNumber(QStringLiteral("^\\s*[0-9]+\\s*$"));
    const QString address = parser.value(QStringLiteral("address"));
    const bool interval = parser.isSet(QStringLiteral("interval"));
    // Without --interval an address is one number, checked as such.
    const bool list = interval && parser.isSet(QStringLiteral("address")) && !plainNumber.match(address).hasMatch();
    // A single address with none of --mqtt or --events leaves bus.addresses empty; RunBus then
    // polls options.address alone.
    if (!list && !mqtt && !bus.events) {
        return true;  // not a bus run
    }
    // Reaching this point without --interval is only possible through --mqtt or --events, because
    // a list already requires --interval; hence the message names just those two.
    if (!interval) {
        error = QStringLiteral("--mqtt and --events need --interval");
        return false;
    }
    if (bus.events && !parser.isSet(QStringLiteral("json"))) {
        error = QStringLiteral("--events prints JSON lines: give --json too");
        return false;
    }
    // With --interval and a bus run but no --address, the list is parsed from "0".
    const AddressList parsed =
        ParseAddressList(parser.isSet(QStringLiteral("address")) ? address.toStdString() : std::string("0"));
    if (!parsed.ok()) {
        error = QStringLiteral("--address %1").arg(QString::fromStdString(parsed.error));
        return false;
    }
    bus.addresses = parsed.addresses;
    return true;
}

}  // namespace lornit::cli
