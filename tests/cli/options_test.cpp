// lornit-read's option parsing, in-process.
#include "cli/options.h"
#include "cli/output.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include <set>

namespace {

using lornit::cli::ParseCommandLine;
using lornit::cli::ParsedCommand;
using Action = ParsedCommand::Action;

// Puts a program name first, in the place argv[0] takes, so each test lists only its options; args
// is taken by value, so the caller's list is left as it was.
ParsedCommand Parse(QStringList args) {
    args.prepend(QStringLiteral("lornit-read"));
    return ParseCommandLine(args);
}

// Checks that each option lands in its field with the value given, and that --port alone leaves
// the defaults: speed 9600, address 0 and no interval.
TEST(Options, GoodCommandLines) {
    const ParsedCommand all = Parse({"-p", "/dev/ttyUSB0", "-s", "19200", "-a", "128", "--interval", "750",
                                     "--count", "3", "--attempts", "1", "--reply-timeout", "1000", "--trace",
                                     "--settings", "/tmp/s.ini"});
    // ASSERT rather than EXPECT, because on a Usage result the fields below mean nothing; the
    // streamed error text shows why the parser refused.
    ASSERT_EQ(all.action, Action::Run) << all.error.toStdString();
    const lornit::cli::Options& o = all.options;
    EXPECT_EQ(o.port, QStringLiteral("/dev/ttyUSB0"));
    EXPECT_EQ(o.speed, 19200);
    EXPECT_EQ(o.address, 128);
    EXPECT_EQ(o.intervalMs, 750);
    EXPECT_EQ(o.count, 3);
    EXPECT_EQ(o.attempts, 1u);
    EXPECT_EQ(o.replyTimeoutMs, 1000u) << "slow converters";
    EXPECT_TRUE(o.trace);
    EXPECT_EQ(o.settings, QStringLiteral("/tmp/s.ini"));

    const ParsedCommand defaults = Parse({"--port", "COM3"});
    ASSERT_EQ(defaults.action, Action::Run);
    EXPECT_EQ(defaults.options.speed, 9600);
    EXPECT_EQ(defaults.options.address, 0);
    // intervalMs is an optional that stays empty, not 0, when --interval is absent; an explicit
    // --interval 0 is refused in the table below.
    EXPECT_FALSE(defaults.options.intervalMs.has_value());

    EXPECT_EQ(Parse({"--list-ports"}).action, Action::Run) << "needs no port";
    EXPECT_EQ(Parse({"--help"}).action, Action::Help);
    EXPECT_EQ(Parse({"--version"}).action, Action::Version);
}

// Each refused command line must give Action::Usage and an error that contains the phrase. The
// phrases are substrings, so a case can pin the whole message or only the option it names. The
// ranges meet at their edges: address 128 and reply-timeout 1000 pass above, while 129, -1 and
// 1001 fail, and speed takes only 9600 or 19200.
TEST(Options, BadCommandLinesSayWhy) {
    const struct {
        QStringList args;
        const char* says;
    } cases[] = {
        {{"--bogus"}, "bogus"},
        {{}, "--port is missing"},
        {{"-p", "X", "--address", "129"}, "--address must be a whole number from 0 to 128"},
        {{"-p", "X", "--address", "-1"}, "--address"},
        {{"-p", "X", "--speed", "4800"}, "--speed must be 9600 or 19200"},
        {{"-p", "X", "--speed", "fast"}, "--speed"},
        {{"-p", "X", "--count", "3"}, "--count needs --interval"},
        {{"-p", "X", "--interval", "0"}, "--interval"},
        {{"-p", "X", "--attempts", "6"}, "--attempts"},
        {{"-p", "X", "--reply-timeout", "1001"}, "--reply-timeout must be a whole number from 0 to 1000"},
        {{"-p", "X", "--scan", "--interval", "5"}, "exclude each other"},
        {{"-p", "X", "extra"}, "unexpected argument: extra"},
        {{"-p"}, "Missing value"},
    };
    for (const auto& c : cases) {
        const ParsedCommand parsed = Parse(c.args);
        // The joined arguments go into each failure message so that a failing case can be told
        // apart inside the loop.
        EXPECT_EQ(parsed.action, Action::Usage) << c.args.join(' ').toStdString();
        EXPECT_TRUE(parsed.error.contains(QLatin1String(c.says)))
            << c.args.join(' ').toStdString() << ": " << parsed.error.toStdString();
    }
}

}  // namespace

namespace {

// Both -h and --help must give Help, and the text must come from the program itself: it starts
// with its own usage line and never mentions help-all.
TEST(Options, HelpIsTheProgramsOwnAndListsEveryExitCode) {
    EXPECT_EQ(Parse({"-h"}).action, Action::Help);
    // Qt's --help-all would list options this program does not take.
    EXPECT_EQ(Parse({"--help-all"}).action, Action::Usage);
    const QString help = Parse({"--help"}).helpText;
    EXPECT_TRUE(help.startsWith(QStringLiteral("Usage: lornit-read [options]\n"))) << help.toStdString();
    EXPECT_FALSE(help.contains(QStringLiteral("help-all"))) << help.toStdString();
    // Each exit code must be its own entry, with two spaces before and after the number at the
    // start of a line: a code of 2 must appear as "\n  2  ".
    for (const int code : {lornit::cli::kExitOk, lornit::cli::kExitDevice, lornit::cli::kExitUsage,
                           lornit::cli::kExitOutput, lornit::cli::kExitBroker}) {
        EXPECT_TRUE(help.contains(QStringLiteral("\n  %1  ").arg(code))) << "exit code " << code;
    }
    EXPECT_TRUE(help.contains(QStringLiteral("Ctrl+C or SIGTERM ends polling or a scan")));
}

// The codes a text lists, by a pattern whose first group is the code, in
// the part of the text from `from` up to `to` (or its end).
std::set<int> CodesIn(const QString& text, const QString& from, const QString& to, const QString& pattern) {
    // The section starts at the first occurrence of from; if from is not found the set is empty,
    // and the equality checks then report that as a mismatch.
    const qsizetype start = text.indexOf(from);
    if (start < 0) {
        return {};
    }
    // The search for to starts after the from marker, because both man page markers begin with
    // "\n.SH ", and the section must not end at its own heading.
    const qsizetype end = to.isEmpty() ? -1 : text.indexOf(to, start + from.size());
    // An empty to, or one that is not found, takes the rest of the text, since mid with -1 reads
    // to the end.
    const QString part = text.mid(start, end < 0 ? -1 : end - start);
    std::set<int> codes;
    // MultilineOption makes ^ and $ match at each line, so the patterns can anchor to line starts
    // inside the section.
    const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
    for (auto it = re.globalMatch(part); it.hasNext();) {
        // A set drops duplicates and ignores order, so a code listed twice counts once.
        codes.insert(it.next().captured(1).toInt());
    }
    return codes;
}

// LORNIT_SOURCE_DIR is a macro giving the source root at compile time. A failed open is recorded
// as a test failure and yields empty text, which CodesIn turns into an empty set.
QString SourceFile(const char* path) {
    QFile file(QStringLiteral(LORNIT_SOURCE_DIR "/") + QLatin1String(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    return QString::fromUtf8(file.readAll());
}

// The help's Exit status section is the reference. The man page's EXIT STATUS entries (.TP, then
// .B and the code) and the README table rows must list exactly the same set.
TEST(Options, TheManPageAndTheReadmeListTheExitCodesOfTheHelp) {
    // With an empty to, the help section runs to the end of the text.
    const std::set<int> help = CodesIn(Parse({"--help"}).helpText, QStringLiteral("\nExit status:\n"), QString(),
                                       QStringLiteral("^  (\\d+)  "));
    EXPECT_EQ(help, (std::set<int>{lornit::cli::kExitOk, lornit::cli::kExitDevice, lornit::cli::kExitUsage,
                                   lornit::cli::kExitOutput, lornit::cli::kExitBroker}));
    const std::set<int> man = CodesIn(SourceFile("packaging/man/lornit-read.1"),
                                      QStringLiteral("\n.SH EXIT STATUS\n"), QStringLiteral("\n.SH "),
                                      QStringLiteral("^\\.TP\n\\.B (\\d+)$"));
    EXPECT_EQ(man, help) << "packaging/man/lornit-read.1, EXIT STATUS";
    // The README section ends at the first blank line after the table's header row, which is the
    // end of the table.
    const std::set<int> readme = CodesIn(SourceFile("README.md"), QStringLiteral("\n| Code | Meaning |\n"),
                                         QStringLiteral("\n\n"), QStringLiteral("^\\| (\\d+) \\|"));
    EXPECT_EQ(readme, help) << "README.md, the table of exit codes";
}

// UsageMessage puts the program name first and adds a line that points to --help. It writes
// control characters as \x and two lowercase hex digits: newline becomes \x0a and escape becomes
// \x1b, while printable text such as the [2J passes through unchanged.
TEST(Options, AUsageErrorIsOneEscapedLineAndWhereToLook) {
    EXPECT_EQ(lornit::cli::UsageMessage(QStringLiteral("Unknown option 'bogus'.")),
              QStringLiteral("lornit-read: Unknown option 'bogus'.\nTry 'lornit-read --help'.\n"));
    // What was typed may hold a line break or a terminal command.
    EXPECT_EQ(lornit::cli::UsageMessage(QStringLiteral("bad value '\n\x1b[2J'")),
              QStringLiteral("lornit-read: bad value '\\x0a\\x1b[2J'\nTry 'lornit-read --help'.\n"));
}

}  // namespace

namespace {

// The store and its reports: which options go together.
TEST(Options, StoreAndReportCombinations) {
    // A report run takes --store and --report and needs no --port. A shift report needs --shifts.
    // --from may be a bare date, and --to may also carry a time of day.
    const ParsedCommand report = Parse({"--store", "s.db", "--report", "shift", "--shifts", "06:00,14:00,22:00",
                                        "--from", "2026-03-28", "--to", "2026-03-29T12:30", "--json"});
    ASSERT_EQ(report.action, Action::Run) << report.error.toStdString();
    EXPECT_EQ(report.options.report, QStringLiteral("shift"));
    EXPECT_EQ(report.options.from, QStringLiteral("2026-03-28"));
    EXPECT_EQ(Parse({"--store", "s.db", "--report", "day"}).action, Action::Run) << "no --port needed";
    EXPECT_EQ(Parse({"-p", "X", "--store", "s.db"}).action, Action::Run) << "a single read updates the store";
    // With a store, polling accepts a list of addresses such as 1,2 together with --interval.
    EXPECT_EQ(Parse({"-p", "X", "--store", "s.db", "--interval", "1000", "-a", "1,2"}).action, Action::Run);
    // --keep-days and --channels pass only next to --store and a reading, as the refused cases
    // below confirm; 30 lies inside the 1 to 100000 range.
    const ParsedCommand kept = Parse({"-p", "X", "--store", "s.db", "--keep-days", "30", "--channels", "m.ini"});
    ASSERT_EQ(kept.action, Action::Run) << kept.error.toStdString();
    EXPECT_EQ(kept.options.keepDays, 30);
    EXPECT_EQ(kept.options.channels, QStringLiteral("m.ini"));
    EXPECT_EQ(Parse({"--store", "s.db", "--report", "day", "--channels", "m.ini"}).action, Action::Run);

    // The rules checked here are: shifts start on a quarter of an hour and never twice at the same
    // time; --from and --to must be real ISO local dates, so 2026-02-30 and 29.03.2026 fail;
    // --from may not be after --to even when --to has a time; and store and channel file names may
    // not be empty.
    const struct {
        QStringList args;
        const char* says;
    } bad[] = {
        {{"--report", "day"}, "--report needs --store or --central (one of them)"},
        {{"--central", "postgresql://db/plant", "-p", "X"}, "--central copies a store: it needs --store and --interval (or --report)"},
        {{"--central-ca", "ca.crt", "--store", "s.db", "--report", "day"}, "--central-credentials and --central-ca need --central"},
        {{"--store", "s.db", "--report", "week"}, "--report must be day, hour or shift"},
        {{"--store", "s.db", "--report", "day", "-p", "X"}, "--report reads the store only: no --port"},
        {{"--store", "s.db", "--report", "day", "--interval", "100"}, "exclude each other"},
        {{"--store", "s.db", "--report", "shift"}, "--report shift and --shifts go together"},
        {{"--store", "s.db", "--report", "day", "--shifts", "06:00"}, "--report shift and --shifts go together"},
        {{"--store", "s.db", "--report", "shift", "--shifts", "06:10"}, "a shift starts at a quarter of an hour"},
        {{"--store", "s.db", "--report", "shift", "--shifts", "06:00,06:00"}, "two shifts start at the same time"},
        {{"--store", "s.db", "--report", "day", "--from", "29.03.2026"}, "--from must be a local date"},
        {{"--store", "s.db", "--report", "day", "--to", "2026-02-30"}, "--to must be a local date"},
        {{"--store", "s.db", "--report", "day", "--from", "2026-03-29", "--to", "2026-03-28T23:00"}, "--from is after --to"},
        {{"-p", "X", "--from", "2026-03-28"}, "--from and --to need --report"},
        {{"-p", "X", "--scan", "--store", "s.db"}, "--store needs a reading or --report"},
        {{"--list-ports", "--store", "s.db"}, "--store needs a reading or --report"},
        {{"-p", "X", "--store", ""}, "--store needs a file name"},
        {{"-p", "X", "--keep-days", "30"}, "--keep-days needs --store and a reading"},
        {{"--store", "s.db", "--report", "day", "--keep-days", "30"}, "--keep-days needs --store and a reading"},
        {{"-p", "X", "--store", "s.db", "--keep-days", "0"}, "--keep-days must be a whole number from 1 to 100000"},
        {{"-p", "X", "--channels", ""}, "--channels needs a file name"},
        {{"-p", "X", "--scan", "--channels", "m.ini"}, "--channels needs a reading or --report"},
        {{"--list-ports", "--channels", "m.ini"}, "--channels needs a reading or --report"},
    };
    // Same check as the first table: the action must be Usage and the error must name the phrase,
    // with the arguments shown whenever a case fails.
    for (const auto& c : bad) {
        const ParsedCommand parsed = Parse(c.args);
        EXPECT_EQ(parsed.action, Action::Usage) << c.args.join(' ').toStdString();
        EXPECT_TRUE(parsed.error.contains(QLatin1String(c.says)))
            << c.args.join(' ').toStdString() << ": " << parsed.error.toStdString();
    }
}

}  // namespace
