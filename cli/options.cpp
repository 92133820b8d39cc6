/*
 * Turns the argument list into a ParsedCommand: a run with filled Options, a help or version
 * request, or a usage error with its message. ParseCommandLine registers every option through
 * AddOptions, which adds this program's options and then the bus options, and parses them with Qt.
 * It then checks each option's own form as it is read, checks numbers against their ranges through
 * NumberOption, and last checks rules spanning several options in CombinationError. The first
 * failure ends parsing as Action::Usage. UsageMessage wraps that message for stderr, and the help
 * text gets ExitStatusText appended.
 */
#include "cli/options.h"

#include "cli/bus_options.h"
#include "cli/output.h"

#include "device_link/printable.h"
#include "plant/store/period_report.h"
#include "settings/settings_schema.h"

#include <QCommandLineParser>

namespace lornit::cli {

namespace {

// Slow converters (USB adapters with long latency, radio links) need more
// than the device's own 80 ms; a second per byte is already far beyond any
// wired line.
constexpr long kMaxReplyTimeoutMs = 1000;

// A whole number option within [lo, hi]; false with `error` set otherwise.
template <typename T>
bool NumberOption(const QCommandLineParser& parser, const QString& name, long lo, long hi,
                  std::optional<T>& out, QString& error) {
    // An option not given leaves `out` empty and counts as success, so the caller's default
    // applies.
    if (!parser.isSet(name)) {
        return true;
    }
    bool ok = false;
    // toLong fails on an empty value, on non-digits and on overflow. With --attempts 6, lo 1 and
    // hi 5, the message is "--attempts must be a whole number from 1 to 5".
    const long v = parser.value(name).toLong(&ok);
    if (!ok || v < lo || v > hi) {
        error = QStringLiteral("--%1 must be a whole number from %2 to %3").arg(name).arg(lo).arg(hi);
        return false;
    }
    // The range check comes before the cast, so T only has to hold the values in [lo, hi].
    out = static_cast<T>(v);
    return true;
}

void AddOptions(QCommandLineParser& parser) {
    parser.setApplicationDescription(QStringLiteral(
        "Reads a LORNIT 16-channel integrator device over a serial line.\n"
        "Modes: a single read (default), polling one address or a list (--interval),\n"
        "--scan, --list-ports, --report."));
    // These names are the ones ParseCommandLine later passes to isSet and value. An option given a
    // value name takes an argument; one without is a plain switch.
    parser.addOptions({
        {{QStringLiteral("p"), QStringLiteral("port")},
         QStringLiteral("Serial port: a device path (/dev/ttyUSB0) or COMn, resolved as the window does."),
         QStringLiteral("port")},
        {{QStringLiteral("s"), QStringLiteral("speed")}, QStringLiteral("Line speed: 9600 (default) or 19200."),
         QStringLiteral("baud")},
        {{QStringLiteral("a"), QStringLiteral("address")},
         QStringLiteral("Bus address, 0 to 128 (default 0); with --interval also a list such as 1,5,7-9."),
         QStringLiteral("n")},
        {QStringLiteral("json"), QStringLiteral("Print the reading (or scan, or port list) as JSON.")},
        {QStringLiteral("interval"),
         QStringLiteral("Poll every MS milliseconds: each round reads every address once; one CSV row (or, "
                        "with --json, one JSON object) per reading on stdout. Exits 1 when any reading failed."),
         QStringLiteral("ms")},
        {QStringLiteral("count"), QStringLiteral("With --interval: stop after N rounds."), QStringLiteral("n")},
        {QStringLiteral("trace"), QStringLiteral("Write every frame sent and received, with timestamps, to stderr.")},
        {QStringLiteral("scan"), QStringLiteral("Ask every address 0 to 128 for its identification.")},
        {QStringLiteral("attempts"), QStringLiteral("Attempts per request, 1 to 5 (default 5)."),
         QStringLiteral("n")},
        {QStringLiteral("reply-timeout"),
         QStringLiteral("Reply timeout in ms, 0 to 1000 (default 80; the per-byte budget is (ms/10+1)*12 ms; "
                        "raise it for slow converters)."),
         QStringLiteral("ms")},
        {QStringLiteral("settings"),
         QStringLiteral("settings.ini whose [Ports] section maps COMn (default: beside this program)."),
         QStringLiteral("file")},
        {QStringLiteral("store"),
         QStringLiteral("Keep each channel's total in this database file (created if missing), so that totals "
                        "go on across runs and reports can be made from it; see docs/store.md."),
         QStringLiteral("file")},
        {QStringLiteral("report"),
         QStringLiteral("With --store: print what each device counted per day, hour or shift (CSV, or JSON lines "
                        "with --json) instead of reading the device. Without both --from and --to a report makes at most "
                        "20000 rows (periods times devices)."),
         QStringLiteral("day|hour|shift")},
        {QStringLiteral("from"),
         QStringLiteral("With --report: the first period, the one holding this local date or time "
                        "(YYYY-MM-DD or YYYY-MM-DDTHH:MM; default: the current period)."),
         QStringLiteral("when")},
        {QStringLiteral("to"),
         QStringLiteral("With --report: the last period, the one holding this local date or time (default: the "
                        "current period)."),
         QStringLiteral("when")},
        {QStringLiteral("shifts"),
         QStringLiteral("With --report shift: the local times the shifts start, such as 06:00,14:00,22:00; each "
                        "shift runs until the next one starts."),
         QStringLiteral("times")},
        {QStringLiteral("keep-days"),
         QStringLiteral("With --store: keep the quarter-hour totals the reports are made from for N days, 1 to "
                        "100000 (default 400); older ones are deleted."),
         QStringLiteral("n")},
        {QStringLiteral("channels"),
         QStringLiteral("Channel map: a file naming each device's channels with a weight per count and a unit, so "
                        "that every output also gives the values in those units; see docs/channel-map.md."),
         QStringLiteral("file")},
        {QStringLiteral("list-ports"),
         QStringLiteral("List the serial ports of this machine: path, description, USB vendor:product, "
                        "serial number and the stable /dev/serial/by-id/ name where known.")},
    });
    // The bus options are added after these, so the help lists them after. ReadBusOptions reads
    // them back in ParseCommandLine.
    AddBusOptions(parser);
    // Not addHelpOption(): it also brings --help-all, which lists Qt's own
    // options, none of which this program takes. --version is ours too, so
    // both read alike.
    parser.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit.")});
    parser.addOption({{QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("Show the version and exit.")});
}

// After the options, as a manual page has them.
QString ExitStatusText() {
    // The codes are filled in from the exit constants, so the help always shows the numbers the
    // program actually returns.
    return QStringLiteral(
               "\nExit status:\n"
               "  %1  success (polling: every reading succeeded)\n"
               "  %2  the port or the device failed (polling: at least one reading failed),\n"
               "     a reply shorter or longer than asked (code 6, 7) included\n"
               "  %3  bad usage: a wrong option, or something named that cannot be used: a\n"
               "     --settings file, a store, a channel map, a listening port already taken,\n"
               "     a --metrics-textfile directory, the MQTT credentials or CA file\n"
               "  %4  the output or the store could not be written (a full disk, a closed pipe)\n"
               "  %5  --mqtt: the broker refused the credentials or its TLS certificate could\n"
               "     not be verified, or messages were still undelivered at the end\n"
               "Ctrl+C or SIGTERM ends polling or a scan after the current request;\n"
               "the summary is written and the exit status is that of what was done.\n")
        .arg(kExitOk)
        .arg(kExitDevice)
        .arg(kExitUsage)
        .arg(kExitOutput)
        .arg(kExitBroker);
}

// The checks that span several options.
QString CombinationError(const Options& o) {
    // A single read is the case where none of these is set. For example, --scan --interval 500
    // counts 2 and is refused.
    const int modes = (o.scan ? 1 : 0) + (o.listPorts ? 1 : 0) + (o.intervalMs ? 1 : 0) + (o.report.isEmpty() ? 0 : 1);
    if (modes > 1) {
        return QStringLiteral("--scan, --list-ports, --interval and --report exclude each other");
    }
    if (o.count && !o.intervalMs) {
        return QStringLiteral("--count needs --interval");
    }
    // --keep-days is refused with --report because a report only reads the store and never deletes
    // old totals.
    if (o.keepDays && (o.store.isEmpty() || !o.report.isEmpty())) {
        return QStringLiteral("--keep-days needs --store and a reading (a report only reads the store)");
    }
    if (!o.channels.isEmpty() && (o.listPorts || o.scan)) {
        return QStringLiteral("--channels needs a reading or --report");
    }
    // Returning here means the checks below, including the one for a missing --port, do not apply
    // to --list-ports.
    if (o.listPorts) {
        return o.store.isEmpty() ? QString() : QStringLiteral("--store needs a reading or --report");
    }
    if (!o.report.isEmpty()) {
        // The two sides are equal when both are empty or both are set, so exactly one of --store
        // and --central must be given. --store a.db together with --central is refused.
        if (o.store.isEmpty() == o.bus.centralUrl.isEmpty()) {
            return QStringLiteral("--report needs --store or --central (one of them)");
        }
        // The report reads the store alone; a port given is a mistake.
        return o.port.isEmpty() ? QString() : QStringLiteral("--report reads the store only: no --port");
    }
    // Only reached outside --report, so any --from or --to given here has nothing to apply to.
    if (!o.from.isEmpty() || !o.to.isEmpty()) {
        return QStringLiteral("--from and --to need --report");
    }
    if (o.scan && !o.store.isEmpty()) {
        return QStringLiteral("--store needs a reading or --report");
    }
    // What remains (a single read, polling or a scan) all talk to a device, so a port is required.
    if (o.port.isEmpty()) {
        return QStringLiteral("--port is missing");
    }
    return {};
}

}  // namespace

ParsedCommand ParseCommandLine(const QStringList& arguments) {
    QCommandLineParser parser;
    AddOptions(parser);
    ParsedCommand result;
    auto usage = [&](const QString& error) {
        result.action = ParsedCommand::Action::Usage;
        result.error = error;
        return result;
    };

    // Qt's own error text, such as for an unknown option or a missing value, becomes the usage
    // message.
    if (!parser.parse(arguments)) {
        return usage(parser.errorText());
    }
    // Help comes before every validation except Qt's parse, so --help together with otherwise
    // wrong options still prints the help.
    if (parser.isSet(QStringLiteral("help"))) {
        result.action = ParsedCommand::Action::Help;
        // Qt names the program by its path as started, or not at all without
        // an application object; the help names it as it is typed.
        QString text = parser.helpText();
        // Everything before " [options]" is replaced by "Usage: lornit-read", whatever path the
        // program was started by.
        text.replace(0, text.indexOf(QLatin1String(" [options]")), QStringLiteral("Usage: lornit-read"));
        result.helpText = text + ExitStatusText();
        return result;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        result.action = ParsedCommand::Action::Version;
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        return usage(QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first()));
    }

    Options& o = result.options;
    o.json = parser.isSet(QStringLiteral("json"));
    o.trace = parser.isSet(QStringLiteral("trace"));
    o.scan = parser.isSet(QStringLiteral("scan"));
    o.listPorts = parser.isSet(QStringLiteral("list-ports"));
    o.port = parser.value(QStringLiteral("port"));
    o.settings = parser.value(QStringLiteral("settings"));
    o.store = parser.value(QStringLiteral("store"));
    // isSet and value are both checked so that an empty --store "" is told apart from no --store
    // at all.
    if (parser.isSet(QStringLiteral("store")) && o.store.isEmpty()) {
        return usage(QStringLiteral("--store needs a file name"));
    }
    o.channels = parser.value(QStringLiteral("channels"));
    if (parser.isSet(QStringLiteral("channels")) && o.channels.isEmpty()) {
        return usage(QStringLiteral("--channels needs a file name"));
    }
    o.report = parser.value(QStringLiteral("report"));
    if (parser.isSet(QStringLiteral("report")) && !plant::IsReportPeriod(o.report)) {
        return usage(QStringLiteral("--report must be day, hour or shift"));
    }
    o.from = parser.value(QStringLiteral("from"));
    o.to = parser.value(QStringLiteral("to"));
    o.shifts = parser.value(QStringLiteral("shifts"));
    if (parser.isSet(QStringLiteral("shifts"))) {
        QString why;
        if (!plant::ParseShiftStarts(o.shifts, why)) {
            return usage(QStringLiteral("--shifts: %1").arg(why));
        }
    }
    // The comparison fails both ways: --report shift without --shifts, and --shifts with another
    // report or none.
    if ((o.report == QLatin1String("shift")) != parser.isSet(QStringLiteral("shifts"))) {
        return usage(QStringLiteral("--report shift and --shifts go together"));
    }
    for (const QString& name : {QStringLiteral("from"), QStringLiteral("to")}) {
        if (parser.isSet(name) && !plant::ParseLocalTime(parser.value(name))) {
            return usage(QStringLiteral("--%1 must be a local date YYYY-MM-DD or date and time YYYY-MM-DDTHH:MM").arg(name));
        }
    }
    // Each non-empty value was set and already passed ParseLocalTime above, so both dereferences
    // hold a time. A --from later than --to is refused.
    if (!o.from.isEmpty() && !o.to.isEmpty() && *plant::ParseLocalTime(o.from) > *plant::ParseLocalTime(o.to)) {
        return usage(QStringLiteral("--from is after --to"));
    }

    QString error;
    // The bus options are read before the numbers because an address list among them replaces the
    // single --address. When o.bus.addresses is not empty, --address is not parsed as one number
    // here.
    if (!ReadBusOptions(parser, o.bus, error)) {
        return usage(error);
    }
    std::optional<long> speed;
    std::optional<long> address;
    // The || chain stops at the first failing option, so `error` holds only that option's message.
    // The speed range only guards the conversion; IsLineSpeed below narrows it to the speeds the
    // line supports.
    if (!NumberOption(parser, QStringLiteral("speed"), 0, 1'000'000, speed, error) ||
        (o.bus.addresses.empty() &&
         !NumberOption(parser, QStringLiteral("address"), lornit::kMinBusAddress, lornit::kMaxBusAddress, address,
                       error)) ||
        !NumberOption(parser, QStringLiteral("interval"), 1, 86'400'000, o.intervalMs, error) ||
        !NumberOption(parser, QStringLiteral("count"), 1, 1'000'000'000, o.count, error) ||
        !NumberOption(parser, QStringLiteral("keep-days"), 1, 100'000, o.keepDays, error) ||
        !NumberOption(parser, QStringLiteral("attempts"), 1, 5, o.attempts, error) ||
        !NumberOption(parser, QStringLiteral("reply-timeout"), 0, kMaxReplyTimeoutMs, o.replyTimeoutMs, error)) {
        return usage(error);
    }
    if (speed && !IsLineSpeed(*speed)) {
        return usage(QStringLiteral("--speed must be 9600 or 19200"));
    }
    // Without --speed the default line speed is used; without --address (or with an address list)
    // the single address is 0.
    o.speed = speed ? static_cast<std::int32_t>(*speed) : kDefaultLineSpeed;
    o.address = address ? static_cast<std::uint8_t>(*address) : 0;

    // The cross-option rules run last, on the fully filled Options, so each rule sees the final
    // values.
    if (const QString combination = CombinationError(o); !combination.isEmpty()) {
        return usage(combination);
    }
    result.action = ParsedCommand::Action::Run;
    return result;
}

QString UsageMessage(const QString& error) {
    // Printable is applied because the message can echo an argument exactly as the user typed it.
    return QStringLiteral("lornit-read: %1\nTry 'lornit-read --help'.\n").arg(Printable(error));
}

}  // namespace lornit::cli
