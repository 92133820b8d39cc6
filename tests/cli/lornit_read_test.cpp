// lornit-read as scripts use it: the real program against the simulated
// device on a pseudo-terminal.
#include "simulator/sim_host.h"
#include "tests/support/comma_locale.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

using lornit::sim::DeviceState;
using lornit::sim::Match;
using lornit::sim::RequestKind;
using lornit::sim::SimHost;
namespace faults = lornit::sim::faults;

namespace {

using lornit::test::ToolRun;

// lornit-read with the options tests use most.
ToolRun runTool(const QStringList& args, int timeoutMs = 30000, const QString& stdoutFile = {},
                std::vector<int> closeStreams = {}, int asUid = -1) {
    // Forwards each option into ToolRunOptions by designated initializer and moves the stream
    // list, which was taken by value. An empty stdoutFile and an empty closeStreams are the
    // defaults most tests keep. Tests that must set environment variables call RunTool directly
    // with their own options instead.
    return lornit::test::RunTool(QStringLiteral(LORNIT_READ_PATH), args,
                                 {.timeoutMs = timeoutMs,
                                  .stdoutFile = stdoutFile,
                                  .closeStreams = std::move(closeStreams),
                                  .asUid = asUid});
}

// Each TEST_F gets a fresh SimHost at 19200 baud whose device starts from the readings set in
// SetUp. base() points the tool at the host's pseudo-terminal, so every run talks to this one
// simulated device.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The state every CliTest starts from. Tests that need another address override it with a
        // later update before they run the tool.
        host.device().update([](DeviceState& s) {
            s.address = 1;
            s.idText = "\xCB\xCE\xD0\xCD\xC8\xD2-16";  // ЛОРНИТ-16 in Windows-1251
            // The length 11 is given explicitly because a std::string built from a plain char
            // pointer would stop at the embedded zero. Passing it keeps the zero byte and the
            // trailing bytes, so the device really sends them and the tool must cut the text
            // itself.
            s.versionText = std::string("v 2.07\0junk", 11);
            // The largest 32-bit unsigned count. The text, JSON and CSV checks all expect
            // 4294967295, so the tool must keep the full unsigned value in every format.
            s.counts[0] = 0xFFFFFFFFu;
            s.counts[1] = 256;
            // Channel 16 gets a distinct count so that the last row of the report can be told
            // apart from the others.
            s.counts[15] = 123456789;
            // With these status bytes the tests expect a break on channel 1 and a short on channel
            // 16, and neither flag on any other channel.
            s.status = {0x01, 0x00, 0x00, 0x80};
            // The tests expect switches #2 and #4 on and #1 and #3 off, so both 0x02 and 0xFF read
            // as on and 0x00 reads as off.
            s.limitSwitches = {0x00, 0x02, 0x00, 0xFF};
        });
    }
    // Only the port and address 1 are given. Tests append --speed and mode options to the returned
    // copy with operator<<.
    QStringList base() const {
        return {QStringLiteral("--port"), QString::fromStdString(host.path()), QStringLiteral("--address"),
                QStringLiteral("1")};
    }
    // path() names the pseudo-terminal that is passed as --port. The 19200 baud matches the
    // --speed value several tests pass.
    SimHost host{lornit::sim::HostOptions{.baud = 19200}};
};

}  // namespace

TEST_F(CliTest, SingleReadAsText) {
    // The speed is given to match the host's baud; other tests omit it and rely on the tool's own
    // choice.
    const ToolRun r = runTool(base() << QStringLiteral("--speed") << QStringLiteral("19200"));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Seeing the text in UTF-8 shows that the tool converted the Windows-1251 id bytes before
    // printing.
    EXPECT_TRUE(r.out.contains(QStringLiteral("Device:    ЛОРНИТ-16\n"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("Software:  v 2.07\n"))) << "cut at the first 0 byte";
    // The columns are right-aligned at fixed widths: channel, count, break and short. Channel 1
    // shows the full 32-bit count next to its break flag.
    EXPECT_TRUE(r.out.contains(QStringLiteral("      1  4294967295    YES      -\n"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("      2         256      -      -\n")));
    EXPECT_TRUE(r.out.contains(QStringLiteral("     16   123456789      -    YES\n")));
    // Reads the limit bytes set in SetUp, in order.
    EXPECT_TRUE(r.out.contains(QStringLiteral("Limit switches:  #1 off  #2 ON  #3 off  #4 ON")));
}

TEST_F(CliTest, SingleReadAsJson) {
    const ToolRun r = runTool(base() << QStringLiteral("--json"));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // On a parse failure, object() is empty and every later lookup fails, so no separate parse
    // check is needed.
    const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
    EXPECT_EQ(o[QStringLiteral("id")].toString(), QStringLiteral("ЛОРНИТ-16"));
    EXPECT_EQ(o[QStringLiteral("version")].toString(), QStringLiteral("v 2.07"));
    const QJsonArray counts = o[QStringLiteral("counts")].toArray();
    ASSERT_EQ(counts.size(), 16);
    // toInteger returns a 64-bit value, so 4294967295 compares exactly instead of being clipped to
    // a 32-bit int.
    EXPECT_EQ(counts[0].toInteger(), 4294967295LL);
    EXPECT_EQ(counts[1].toInteger(), 256);
    EXPECT_EQ(counts[15].toInteger(), 123456789);
    const QJsonArray breaks = o[QStringLiteral("break")].toArray();
    const QJsonArray shorts = o[QStringLiteral("short_circuit")].toArray();
    // Walks all 16 channels, so a flag set on the wrong channel fails as surely as a missing one.
    for (int c = 0; c < 16; ++c) {
        EXPECT_EQ(breaks[c].toBool(), c == 0) << "break " << c + 1;
        EXPECT_EQ(shorts[c].toBool(), c == 15) << "short " << c + 1;
    }
    // The limit switches come as four booleans in switch order.
    EXPECT_EQ(o[QStringLiteral("limit_switches")].toArray(),
              (QJsonArray{false, true, false, true}));
}

TEST_F(CliTest, PollingWritesOneCsvRowPerCycle) {
    // Three cycles 50 ms apart give one header line plus three data rows, so four non-empty lines
    // are expected.
    const ToolRun r = runTool(base() << QStringLiteral("--interval") << QStringLiteral("50") << QStringLiteral("--count")
                                 << QStringLiteral("3"));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4) << r.out.toStdString();
    const QStringList header = lines[0].split(QLatin1Char(','));
    // Only the fixed leading columns are checked by position. Later columns are found by name
    // through the header.
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("timestamp,line,port,speed,address,seq,result,error,id,version,")));
    // Looks a column up by its header name. An unknown name gives indexOf -1, and value(-1)
    // returns an empty string, so a missing column fails the comparison instead of crashing.
    const auto at = [&](const QStringList& row, const char* column) { return row.value(header.indexOf(column)); };
    for (int i = 1; i <= 3; ++i) {
        const QStringList cols = lines[i].split(QLatin1Char(','));
        // Every row must have as many fields as the header; an extra comma inside a value would
        // break this.
        ASSERT_EQ(cols.size(), header.size());
        EXPECT_TRUE(QDateTime::fromString(cols[0], Qt::ISODateWithMs).isValid()) << cols[0].toStdString();
        // seq counts cycles from 1, so the row number and the sequence number match.
        EXPECT_EQ(at(cols, "seq"), QString::number(i));
        EXPECT_EQ(at(cols, "result"), QStringLiteral("0"));
        EXPECT_EQ(at(cols, "id"), QStringLiteral("ЛОРНИТ-16")) << "read once, carried in every row";
        // The per-channel columns are numbered from 1, as on the device: count_1 is counts[0].
        EXPECT_EQ(at(cols, "count_1"), QStringLiteral("4294967295"));
        EXPECT_EQ(at(cols, "break_1"), QStringLiteral("1"));
        EXPECT_EQ(at(cols, "short_16"), QStringLiteral("1"));
        EXPECT_EQ(at(cols, "limit_2"), QStringLiteral("1"));
    }
    // The summary goes to stderr, which keeps stdout pure CSV for scripts.
    EXPECT_TRUE(r.err.contains(QStringLiteral("rounds: 3; address 1: 3 read, 0 failed"))) << r.err.toStdString();
    // The first cycle reads the identity; the others are the window's
    // continuous cycle, which also asks for the 0x0600 byte. (A loaded
    // machine may add retries: a request asked again at once counts once.)
    int identities = 0;
    int spareBytes = 0;
    const auto log = host.device().requests();
    // A request whose frame equals the one just before it is a retry and is not counted. An
    // identity request seen after any 0x0600 read fails the check at once.
    for (std::size_t i = 0; i < log.size(); ++i) {
        const bool again = i > 0 && log[i].frame == log[i - 1].frame;
        if (log[i].kind == RequestKind::DeviceId) {
            identities += again ? 0 : 1;
            EXPECT_EQ(spareBytes, 0) << "the identity asked after the first cycle";
        }
        if (log[i].kind == RequestKind::ReadMemory && log[i].start == 0x0600) {
            spareBytes += again ? 0 : 1;
        }
    }
    EXPECT_EQ(identities, 1);
    // Three cycles minus the first, which reads the identity, leaves two continuous cycles, so two
    // 0x0600 reads.
    EXPECT_EQ(spareBytes, 2);
}

TEST_F(CliTest, TraceShowsTheExactBytesAndMarksTheRetry) {
    // Spoils only the first identity reply. The link retries, and the run still ends with exit
    // code 0.
    host.device().setFaultAt(RequestKind::DeviceId, 1, faults::wrongChecksum());
    const ToolRun r = runTool(base() << QStringLiteral("--trace"));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The first attempt and its retry send identical bytes; only the trace's suffix tells them
    // apart. The /5 is the attempt limit printed with each attempt.
    EXPECT_TRUE(r.err.contains(QStringLiteral(" TX 55 01 FE 00 00 00 AB  (attempt 1/5)\n"))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral(" TX 55 01 FE 00 00 00 AB  (attempt 2/5, retry)\n")));
    // A different request sent after the identity succeeded, on its own first attempt.
    EXPECT_TRUE(r.err.contains(QStringLiteral(" TX 55 01 FE 0F 01 03 04 00 40 54  (attempt 1/5)\n")));
    // One retry for the spoilt reply; a loaded machine may add some, and the
    // trace marks each one the link made (how many it makes is the
    // virtual-time tests').
    const qsizetype retries = r.err.count(QStringLiteral(", retry)\n"));
    EXPECT_GE(retries, 1);
    // Each TX line is either a first attempt or a retry. So the retries must equal all TX lines
    // minus the first attempts, which proves that every repeat is marked.
    EXPECT_EQ(retries, r.err.count(QStringLiteral(" TX ")) - r.err.count(QStringLiteral("(attempt 1/5)\n")));
    // The reply is logged as raw hex, including the id bytes exactly as set in SetUp.
    EXPECT_TRUE(r.err.contains(QStringLiteral(" RX AA 01 FE 00 00 09 CB CE D0 CD C8 D2 2D 31 36")));
}

// Scans with one attempt and a short reply timeout, so that 128 silent
// addresses go by quickly; 132 ms per byte still leaves the device's one
// reply in time, and one a loaded machine delays by two budgets is needed to
// land in the next address's window.
const QString kScanReplyTimeout = QStringLiteral("100");

TEST_F(CliTest, ScanFindsTheDeviceAndNoOther) {
    // Moves the device off address 1, so the scan has to find it by asking each address.
    host.device().update([](DeviceState& s) { s.address = 7; });
    // No --address is given: the scan asks every address itself. The 120 s limit allows for the
    // 129 addresses from 0 to 128, each waiting out its reply timeout.
    const ToolRun r = runTool(QStringList{QStringLiteral("--port"), QString::fromStdString(host.path()),
                                      QStringLiteral("--scan"), QStringLiteral("--json"),
                                      QStringLiteral("--attempts"), QStringLiteral("1"),
                                      QStringLiteral("--reply-timeout"), kScanReplyTimeout},
                          120000);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // In scan mode the JSON output is one array with an object per device found.
    const QJsonArray found = QJsonDocument::fromJson(r.out.toUtf8()).array();
    ASSERT_EQ(found.size(), 1) << r.out.toStdString();
    EXPECT_EQ(found[0].toObject()[QStringLiteral("address")].toInt(), 7);
    EXPECT_EQ(found[0].toObject()[QStringLiteral("id")].toString(), QStringLiteral("ЛОРНИТ-16"));
    // One request per address with --attempts 1: none asked twice. (One the
    // device was too slow to read before the next was sent may be purged
    // unread on a loaded machine.)
    std::set<int> asked;
    // frame[1] is the address byte, as the scan's trace frames show. Each address may appear at
    // most once in the log.
    for (const auto& request : host.device().requests()) {
        ASSERT_GE(request.frame.size(), 2u);
        // insert returns false in .second when the address was already in the set, which means it
        // was asked twice.
        EXPECT_TRUE(asked.insert(request.frame[1]).second) << "address " << int(request.frame[1]) << " asked twice";
    }
    EXPECT_TRUE(asked.contains(7));
}

#ifndef LORNIT_READ_PUBLISHES
// Built without publishing: --mqtt is refused with the reason, before the
// line is touched.
TEST_F(CliTest, WithoutPublishingMqttIsRefusedBeforeTheLine) {
    // Port 1 on localhost is never contacted: the run must stop at argument checking.
    const ToolRun r = runTool(base() << QStringLiteral("--interval") << QStringLiteral("100")
                                     << QStringLiteral("--mqtt") << QStringLiteral("127.0.0.1:1"));
    EXPECT_EQ(r.exitCode, 2) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("built without MQTT publishing"))) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty());
    // Zero requests shows that the refusal came before the port was opened.
    EXPECT_EQ(host.device().requestCount(), 0);
}
#endif

TEST_F(CliTest, DeviceFailureIsReportedWithItsCode) {
    // With every register read left unanswered and only one attempt, the tool cannot recover and
    // must report the device's failure code.
    host.device().setFault(Match(RequestKind::ReadRegisters), faults::silent());
    const ToolRun r = runTool(base() << QStringLiteral("--attempts") << QStringLiteral("1"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("no reply byte in time (code 2)"))) << r.err.toStdString();
    // Nothing reaches stdout, so a script never sees a partial report from a failed read.
    EXPECT_TRUE(r.out.isEmpty());

    // A port that does not exist fails at open with code 100, which is separate from the
    // device-level code 2 above. Both give exit 1.
    const ToolRun missing = runTool({QStringLiteral("--port"), QStringLiteral("/dev/lornit-no-such-port")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.err.contains(QStringLiteral("code 100"))) << missing.err.toStdString();
}

TEST(CliArguments, BadArgumentsGiveUsageAndExit2) {
    // Each entry is refused for its own reason: an unknown option, no port, address 129 or -1,
    // speed 4800 or a non-number, --count without --interval, a zero interval, a stray positional
    // argument, COM0, and --help-all.
    const QStringList cases[] = {
        {QStringLiteral("--bogus")},
        {},  // no port
        {QStringLiteral("--port"), QStringLiteral("/dev/null"), QStringLiteral("--address"), QStringLiteral("129")},
        {QStringLiteral("--port"), QStringLiteral("/dev/null"), QStringLiteral("--address"), QStringLiteral("-1")},
        {QStringLiteral("--port"), QStringLiteral("/dev/null"), QStringLiteral("--speed"), QStringLiteral("4800")},
        {QStringLiteral("--port"), QStringLiteral("/dev/null"), QStringLiteral("--speed"), QStringLiteral("fast")},
        {QStringLiteral("--port"), QStringLiteral("/dev/null"), QStringLiteral("--count"), QStringLiteral("3")},
        {QStringLiteral("--port"), QStringLiteral("/dev/null"), QStringLiteral("--interval"), QStringLiteral("0")},
        {QStringLiteral("--port"), QStringLiteral("/dev/null"), QStringLiteral("extra")},
        {QStringLiteral("--port"), QStringLiteral("COM0")},
        {QStringLiteral("--help-all")},
    };
    // The error stays in sight: one line, then where to look, never the
    // whole help.
    for (const QStringList& args : cases) {
        // The 5 s limit is enough because usage errors must end before any port is opened.
        const ToolRun r = runTool(args, 5000);
        EXPECT_EQ(r.exitCode, 2) << args.join(QLatin1Char(' ')).toStdString();
        // The text "a\nb\n" splits into three parts with an empty last one, so three parts means
        // exactly two lines ending in a newline.
        const QStringList lines = r.err.split(QLatin1Char('\n'));
        ASSERT_EQ(lines.size(), 3) << r.err.toStdString();
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("lornit-read: "))) << r.err.toStdString();
        EXPECT_EQ(lines[1], QStringLiteral("Try 'lornit-read --help'."));
        EXPECT_EQ(lines[2], QString()) << "the message ends with its line";
        EXPECT_TRUE(r.out.isEmpty());
    }
    // The exact text for the simplest case: the option is named without its dashes, followed by
    // the hint line.
    EXPECT_EQ(runTool({QStringLiteral("--bogus")}, 5000).err,
              QStringLiteral("lornit-read: Unknown option 'bogus'.\nTry 'lornit-read --help'.\n"));
}

TEST_F(CliTest, ScanTraceMarksEveryRequestAsTheOtherModesDo) {
    // The device at 3 is the only address expected to answer.
    host.device().update([](DeviceState& s) { s.address = 3; });
    // Tracing a scan must mark each request with its address and attempt, as single reads and
    // polling do.
    const ToolRun r = runTool({QStringLiteral("--port"), QString::fromStdString(host.path()), QStringLiteral("--speed"),
                               QStringLiteral("19200"), QStringLiteral("--scan"), QStringLiteral("--trace"),
                               QStringLiteral("--attempts"), QStringLiteral("1"), QStringLiteral("--reply-timeout"),
                               kScanReplyTimeout},
                              120000);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The scan's range runs from address 0 up to and including 128.
    EXPECT_TRUE(r.err.contains(QStringLiteral(" -- ReadDeviceId @0\n"))) << r.err.left(2000).toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral(" -- ReadDeviceId @128\n")));
    // The second byte follows the asked address: 03 here for the device, 00 in the next check.
    EXPECT_TRUE(r.err.contains(QStringLiteral(" TX 55 03 FC 00 00 00 AB  (attempt 1/1)\n")));
    EXPECT_TRUE(r.err.contains(QStringLiteral(" TX 55 00 FF 00 00 00 AB  (attempt 1/1)\n")));
    EXPECT_EQ(r.err.count(QStringLiteral(" == result 0\n")), 1) << "only address 3 answers";
    // 129 addresses minus the one at 3 leaves 128 silent ones, each ending with result 2.
    EXPECT_EQ(r.err.count(QStringLiteral(" == result 2\n")), 128);
    // The plain-text scan list gives the address right-aligned, then the id.
    EXPECT_TRUE(r.out.contains(QStringLiteral("      3  ЛОРНИТ-16\n"))) << r.out.toStdString();
}

TEST_F(CliTest, PollingAsJsonLinesAndItsExitCode) {
    // With --json, polling writes one object per line and no header. Two cycles give two lines.
    const ToolRun r = runTool(base() << QStringLiteral("--speed") << QStringLiteral("19200") << QStringLiteral("--json")
                                     << QStringLiteral("--interval") << QStringLiteral("50") << QStringLiteral("--count")
                                     << QStringLiteral("2"));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << r.out.toStdString();
    for (const QString& line : lines) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        // toInt(-1) makes a missing field read as -1, so it cannot pass as result 0.
        EXPECT_EQ(o[QStringLiteral("result")].toInt(-1), 0);
        EXPECT_EQ(o[QStringLiteral("address")].toInt(), 1);
        EXPECT_TRUE(QDateTime::fromString(o[QStringLiteral("timestamp")].toString(), Qt::ISODateWithMs).isValid());
        EXPECT_EQ(o[QStringLiteral("counts")].toArray()[1].toInteger(), 256);
    }

    // Every cycle failing is a failure of the run, not a success.
    const ToolRun failing = runTool({QStringLiteral("--port"), QStringLiteral("/dev/lornit-no-such-port"),
                                     QStringLiteral("--interval"), QStringLiteral("20"), QStringLiteral("--count"),
                                     QStringLiteral("2")});
    // Every cycle failed at open, so the run exits 1. The summary names address 0 because no
    // --address was given.
    EXPECT_EQ(failing.exitCode, 1);
    EXPECT_TRUE(failing.err.contains(QStringLiteral("rounds: 2; address 0: 0 read, 2 failed"))) << failing.err.toStdString();
}

TEST_F(CliTest, LostOutputIsAnErrorNeverASuccess) {
    // Three output modes, each of which must turn a failed write into exit code 3.
    const struct {
        const char* name;
        QStringList extra;
    } cases[] = {
        {"single read", {}},
        {"single read as JSON", {QStringLiteral("--json")}},
        {"polling", {QStringLiteral("--interval"), QStringLiteral("20"), QStringLiteral("--count"), QStringLiteral("2")}},
    };
    for (const auto& c : cases) {
        // Writes to /dev/full fail with ENOSPC, so every write of the report fails.
        const ToolRun full = runTool(base() << QStringLiteral("--speed") << QStringLiteral("19200") << c.extra, 30000,
                                     QStringLiteral("/dev/full"));
        EXPECT_EQ(full.exitCode, 3) << c.name << ": " << full.err.toStdString();
        EXPECT_TRUE(full.err.contains(QStringLiteral("the output could not be written"))) << c.name;
        // A run whose output was lost must not print a success summary.
        EXPECT_FALSE(full.err.contains(QStringLiteral("2 read, 0 failed"))) << c.name;

        // Closing fd 1 covers a second way to lose output: writing to a descriptor that is not
        // open.
        const ToolRun closed = runTool(base() << QStringLiteral("--speed") << QStringLiteral("19200") << c.extra, 30000,
                                       {}, {1});
        EXPECT_EQ(closed.exitCode, 3) << c.name << " with stdout closed: " << closed.err.toStdString();
    }
}

// With fds 0, 1 and 2 closed, POSIX gives the next opened file the lowest free number, so the port
// itself may become fd 1 or 2. Trace or report text written there would then reach the device.
TEST_F(CliTest, WithTheStandardStreamsClosedNothingButFramesReachTheLine) {
    const ToolRun r = runTool(base() << QStringLiteral("--speed") << QStringLiteral("19200") << QStringLiteral("--trace"),
                              30000, {}, {0, 1, 2});
    // Exit 3 still comes even though stderr is closed too, so the error cannot be shown.
    EXPECT_EQ(r.exitCode, 3) << "stdout was closed: the reading is lost";
    const auto requests = host.device().requests();
    // Exactly five requests, each a whole frame for this device, means no trace or report bytes
    // slipped into the line.
    ASSERT_EQ(requests.size(), 5u) << "one clean frame per request, no trace text in between";
    for (const auto& request : requests) {
        EXPECT_TRUE(request.forThisDevice);
    }
}

TEST_F(CliTest, ASettingsFileNamedButUnreadableStopsBeforeAnythingIsSent) {
    QTemporaryDir dir;
    // A FIFO with no writer, whose open for reading blocks under POSIX, checks that the tool does
    // not hang on the settings file.
    const QString fifo = dir.filePath(QStringLiteral("fifo.ini"));
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString zero = dir.filePath(QStringLiteral("zero.ini"));
    // A link to /dev/zero gives a file that never ends.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), zero));
    // A missing file, a FIFO, an endless file and a directory are each tried with a COMn name and
    // with a direct device path. All must end in exit 2 with the same message.
    for (const QString& settings : {dir.filePath(QStringLiteral("missing.ini")), fifo, zero, dir.path()}) {
        for (const QString& port : {QStringLiteral("COM1"), QString::fromStdString(host.path())}) {
            const ToolRun r = runTool({QStringLiteral("--port"), port, QStringLiteral("--settings"), settings}, 10000);
            EXPECT_EQ(r.exitCode, 2) << settings.toStdString() << ": " << r.err.toStdString();
            EXPECT_TRUE(r.err.contains(QStringLiteral("cannot read the settings file"))) << r.err.toStdString();
        }
    }
    // No run sends anything, even the ones given the live pseudo-terminal.
    EXPECT_EQ(host.device().requestCount(), 0);
}

TEST_F(CliTest, APortThatWillNotOpenSaysWhyAndWhatToDo) {
    const ToolRun missing = runTool({QStringLiteral("--port"), QStringLiteral("/dev/lornit-no-such-port")});
    EXPECT_EQ(missing.exitCode, 1);
    // The first line names the path, the reason and code 100. The lines after it give the hints
    // checked below.
    EXPECT_TRUE(missing.err.startsWith(
        QStringLiteral("lornit-read: cannot open /dev/lornit-no-such-port: no such device (code 100)\n")))
        << missing.err.toStdString();
    EXPECT_TRUE(missing.err.contains(QStringLiteral("--list-ports")));
    EXPECT_TRUE(missing.err.contains(QStringLiteral("/dev/serial/by-id/")));

    // Running as another user needs root, so this half is skipped for everyone else.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the permission case needs root to run the program as another user";
    }
    const passwd* nobody = ::getpwnam("nobody");
    const group* dialout = ::getgrnam("dialout");
    ASSERT_NE(nobody, nullptr);
    ASSERT_NE(dialout, nullptr);
    // The device as udev leaves a serial port: root:dialout 0660.
    ASSERT_EQ(::chown(host.path().c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(::chmod(host.path().c_str(), 0660), 0);
    const ToolRun denied = runTool(base(), 10000, {}, {}, static_cast<int>(nobody->pw_uid));
    EXPECT_EQ(denied.exitCode, 1) << denied.err.toStdString();
    EXPECT_TRUE(denied.err.contains(QStringLiteral(": permission denied (code 100)\n"))) << denied.err.toStdString();
    EXPECT_TRUE(denied.err.contains(QStringLiteral("sudo usermod -aG dialout $USER")));
    // The denied open must happen before any request is sent.
    EXPECT_EQ(host.device().requestCount(), 0);
}

namespace {

// Always writes the file settings.ini in dir and truncates it, so a later call replaces the text
// of an earlier one. The path is returned even if the write failed, and that failure shows only
// through the EXPECT.
QString writeSettings(const QTemporaryDir& dir, const QByteArray& text) {
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    return path;
}

// True for any C0 control character or DEL other than newline. A tab counts as a control character
// here.
bool hasControlCharacter(const QString& text) {
    for (const QChar ch : text) {
        if (ch != u'\n' && (ch.unicode() < 0x20 || ch.unicode() == 0x7F)) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST_F(CliTest, ANamedSettingsFileMustMapThePortItIsAskedFor) {
    QTemporaryDir dir;
    const struct {
        const char* name;
        QByteArray text;
        const char* port;
    } unmapped[] = {
        {"a line without '='", "[Ports]\nCOM1: /dev/ttyUSB0\n", "COM1"},
        {"an empty value", "[Ports]\nCOM2=\n", "COM2"},
        {"no [Ports] section", "[Global]\nComPort=1\n", "COM1"},
        {"another port mapped", "[Ports]\nCOM1=/dev/ttyUSB0\n", "COM3"},
    };
    for (const auto& c : unmapped) {
        const QString settings = writeSettings(dir, c.text);
        const ToolRun r = runTool({QStringLiteral("--port"), QString::fromLatin1(c.port), QStringLiteral("--settings"),
                                   settings, QStringLiteral("--address"), QStringLiteral("1")},
                                  10000);
        EXPECT_EQ(r.exitCode, 2) << c.name << ": " << r.err.toStdString();
        // The message names the exact port that was asked for.
        EXPECT_TRUE(r.err.contains(QStringLiteral("%1 is not mapped in").arg(QLatin1String(c.port))))
            << c.name << ": " << r.err.toStdString();
        EXPECT_FALSE(r.err.contains(QStringLiteral("/dev/ttyS"))) << c.name << ": nothing was opened";
    }

    // Every COMn the option takes can be mapped, beyond the window's six.
    for (const char* port : {"COM7", "com255"}) {
        const QString settings =
            writeSettings(dir, QByteArray("[Ports]\n") + QByteArray(port).toUpper() + "=" + host.path().c_str() + "\n");
        const ToolRun r = runTool({QStringLiteral("--port"), QString::fromLatin1(port), QStringLiteral("--settings"),
                                   settings, QStringLiteral("--address"), QStringLiteral("1"), QStringLiteral("--json")},
                                  30000);
        EXPECT_EQ(r.exitCode, 0) << port << ": " << r.err.toStdString();
        // The port reported is the mapped device path, not the COMn name.
        EXPECT_EQ(QJsonDocument::fromJson(r.out.toUtf8()).object()[QStringLiteral("port")].toString().toStdString(),
                  host.path())
            << port;
    }
}

TEST_F(CliTest, UnderADecimalCommaLocaleRatesStayOneNumberInJsonAndOneColumnInCsv) {
    // The test needs a comma-decimal locale installed and skips without one.
    const lornit::test::CommaLocale& ru = lornit::test::RussianLocale();
    if (!ru.missing.isEmpty()) {
        GTEST_SKIP() << ru.missing.toStdString();
    }
    // A channel counting while the program polls: rates with decimals.
    const std::jthread counter([this](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            host.device().update([](DeviceState& s) { s.counts[0] += 7; });
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    lornit::test::ToolRunOptions underRu;
    // LOCPATH and LC_ALL make the child's C library format numbers with a decimal comma.
    underRu.env = {{QStringLiteral("LOCPATH"), ru.path}, {QStringLiteral("LC_ALL"), ru.name}};
    for (const bool json : {true, false}) {
        QStringList args = base() << QStringLiteral("--speed") << QStringLiteral("19200") << QStringLiteral("--interval")
                                  << QStringLiteral("70") << QStringLiteral("--count") << QStringLiteral("3");
        if (json) {
            args << QStringLiteral("--json");
        }
        const ToolRun r = lornit::test::RunTool(QStringLiteral(LORNIT_READ_PATH), args, underRu);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // JSON has one line per cycle. CSV adds a header, so it has four lines.
        ASSERT_EQ(lines.size(), json ? 3 : 4) << r.out.toStdString();
        bool fractional = false;
        for (const QString& line : lines) {
            if (json) {
                const QJsonArray rates = QJsonDocument::fromJson(line.toUtf8()).object()[QStringLiteral("rates")].toArray();
                EXPECT_EQ(rates.size(), 16) << line.toStdString();
                for (const QJsonValue& rate : rates) {
                    // Records whether any rate had a fraction, because only a fractional rate
                    // would show a comma if one were used.
                    fractional = fractional || rate.toDouble() != std::floor(rate.toDouble());
                }
            } else {
                // Each row must have as many commas as the header. A decimal comma would add a
                // column.
                EXPECT_EQ(line.count(QLatin1Char(',')), lines.first().count(QLatin1Char(','))) << line.toStdString();
            }
        }
        // Without one, a decimal comma would have had nothing to split.
        EXPECT_TRUE(!json || fractional) << "a rate with decimals: " << r.out.toStdString();
    }
}

TEST_F(CliTest, ACOMPortWithoutASettingsFileIsMappedByTheOneBesideTheProgram) {
    // The program as installed: its file in one folder with settings.ini,
    // started through a link from another folder, whose own settings.ini
    // must not count.
    QTemporaryDir installed;
    QTemporaryDir onPath;
    const QString program = installed.filePath(QStringLiteral("lornit-read"));
    // A copy of the program in its own folder, with the owner execute bit set so it can be
    // started.
    ASSERT_TRUE(QFile::copy(QStringLiteral(LORNIT_READ_PATH), program));
    ASSERT_TRUE(QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner));
    // The settings beside the program map COM3 to the device. The ones in the link's folder map it
    // to a port that does not exist.
    writeSettings(installed, "[Ports]\nCOM3=" + QByteArray(host.path().c_str()) + "\n");
    writeSettings(onPath, "[Ports]\nCOM3=/dev/lornit-no-such-port\n");
    const QString link = onPath.filePath(QStringLiteral("lornit-read"));
    ASSERT_TRUE(QFile::link(program, link));
    // Started directly and through the link, the program must find the settings file in its real
    // folder, not in the folder the link is in.
    for (const QString& started : {program, link}) {
        const ToolRun r = lornit::test::RunTool(
            started, {QStringLiteral("--port"), QStringLiteral("COM3"), QStringLiteral("--address"), QStringLiteral("1"),
                      QStringLiteral("--json")});
        EXPECT_EQ(r.exitCode, 0) << started.toStdString() << ": " << r.err.toStdString();
        // An empty stderr means no warning was printed about the settings.
        EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
        EXPECT_EQ(QJsonDocument::fromJson(r.out.toUtf8()).object()[QStringLiteral("port")].toString().toStdString(),
                  host.path())
            << started.toStdString();
    }
}

TEST_F(CliTest, OutsideTextsReachTheTerminalEscaped) {
    QTemporaryDir dir;
    // A port name from the settings file that every operator may edit.
    const QByteArray hostile = dir.filePath(QStringLiteral("x\x1b]0;PWNED\a\x1b[2J")).toUtf8();
    const QString settings = writeSettings(dir, "[Ports]\nCOM1=" + hostile + "\n");
    const ToolRun missing = runTool({QStringLiteral("--port"), QStringLiteral("COM1"), QStringLiteral("--settings"),
                                     settings, QStringLiteral("--trace")},
                                    10000);
    EXPECT_EQ(missing.exitCode, 1) << missing.err.toStdString();
    // ESC is shown as \x1b and BEL as \x07, so the name stays readable without reaching the
    // terminal as control characters.
    EXPECT_TRUE(missing.err.contains(QStringLiteral("x\\x1b]0;PWNED\\x07\\x1b[2J: no such device")))
        << missing.err.toStdString();
    EXPECT_TRUE(missing.err.contains(QStringLiteral(" open ") + dir.path() + QStringLiteral("/x\\x1b]0;PWNED")))
        << "the trace's open line";
    EXPECT_FALSE(hasControlCharacter(missing.err)) << missing.err.toStdString();

    // The same name leading to the device: the report's Port: line.
    ASSERT_TRUE(QFile::link(QString::fromStdString(host.path()), QString::fromUtf8(hostile)));
    const ToolRun read = runTool({QStringLiteral("--port"), QStringLiteral("COM1"), QStringLiteral("--settings"), settings,
                                  QStringLiteral("--address"), QStringLiteral("1"), QStringLiteral("--trace")});
    EXPECT_EQ(read.exitCode, 0) << read.err.toStdString();
    EXPECT_TRUE(read.out.contains(QStringLiteral("Port:      ") + dir.path() + QStringLiteral("/x\\x1b]0;PWNED")))
        << read.out.toStdString();
    EXPECT_FALSE(hasControlCharacter(read.out)) << read.out.toStdString();
    EXPECT_FALSE(hasControlCharacter(read.err));

    // A bad option value is shown as typed, escaped.
    const ToolRun usage = runTool({QStringLiteral("--port"), QStringLiteral("/dev/null"), QStringLiteral("--speed"),
                                   QStringLiteral("\x1b[2J")},
                                  5000);
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_FALSE(hasControlCharacter(usage.err)) << usage.err.toStdString();
}

TEST_F(CliTest, AReaderThatGoesAwayEndsTheRunLikeAnyLostOutput) {
    // The port's own lock file (QSerialPort names it after the device,
    // LCK..pts_3 for /dev/pts/3); other tests hold ports of their own.
    const QString lockName = QStringLiteral("LCK..") + QString::fromStdString(host.path()).mid(5).replace('/', '_');
    // Collects files with this lock name from the usual lock folders.
    const auto lockFiles = [&] {
        QStringList found;
        for (const char* dir : {"/run/lock", "/var/lock", "/tmp"}) {
            for (const QString& name : QDir(QLatin1String(dir)).entryList({lockName}, QDir::Files)) {
                found << QLatin1String(dir) + QLatin1Char('/') + name;
            }
        }
        return found;
    };
    // Only lock files that appear during the runs count against the tool.
    const QStringList before = lockFiles();
    const struct {
        const char* name;
        QStringList extra;
    } cases[] = {
        {"polling", {QStringLiteral("--address"), QStringLiteral("1")}},
        {"a bus", {QStringLiteral("--address"), QStringLiteral("1,2")}},
    };
    for (const auto& c : cases) {
        QStringList args{QStringLiteral("--port"), QString::fromStdString(host.path()), QStringLiteral("--speed"),
                         QStringLiteral("19200"), QStringLiteral("--interval"), QStringLiteral("100")};
        args << c.extra;
        QStringList quoted;
        for (const QString& a : args) {
            // Each argument is wrapped in single quotes for bash -c.
            quoted << QLatin1Char('\'') + a + QLatin1Char('\'');
        }
        // Without the reader's end of the pipe, the first write after head
        // has gone fails; the run must not die of the signal.
        lornit::test::ChildProcess shell(
            QStringLiteral("bash"),
            {QStringLiteral("-c"), QStringLiteral("'%1' %2 | head -n 1 >/dev/null; exit ${PIPESTATUS[0]}")
                                       .arg(QStringLiteral(LORNIT_READ_PATH), quoted.join(QLatin1Char(' ')))});
        ASSERT_TRUE(shell.waitForExit(30000)) << c.name;
        const QString err = QString::fromUtf8(shell.readErr());
        // Exit 3 means the tool noticed the lost reader and ended normally instead of being killed
        // by the signal.
        EXPECT_EQ(shell.exitCode(), 3) << c.name << ": " << err.toStdString();
        EXPECT_TRUE(err.contains(QStringLiteral("output lost"))) << c.name << ": the summary still comes";
        EXPECT_TRUE(err.contains(QStringLiteral("the output could not be written"))) << c.name;
        // The lock file left the same way it came shows that the port was closed on the way out.
        EXPECT_EQ(lockFiles(), before) << c.name << ": no lock file left behind";
    }
}

// Conventions shared by every mode: the help, the end on a signal, the
// port list.

TEST(CliArguments, HelpListsEveryExitCodeAndTheSignalRule) {
    // Help goes to stdout with exit 0, unlike usage errors.
    const ToolRun r = runTool({QStringLiteral("--help")}, 5000);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    for (const char* line : {"\n  0  success", "\n  1  the port or the device failed", "\n  2  bad usage",
                             "\n  3  the output or the store could not be written",
                             "\n  4  --mqtt: the broker refused"}) {
        EXPECT_TRUE(r.out.contains(QLatin1String(line))) << line;
    }
    EXPECT_TRUE(r.out.contains(QStringLiteral("Ctrl+C or SIGTERM ends polling or a scan")));
    // The hidden option stays out of the help text.
    EXPECT_FALSE(r.out.contains(QStringLiteral("--help-all")));
}

TEST_F(CliTest, AStoppedScanGivesWhatItFoundAndItsSummary) {
    host.device().update([](DeviceState& s) { s.address = 2; });
    for (const int signal : {SIGINT, SIGTERM}) {
        // Each signal starts from an empty request log, so the counts below cover only this run.
        host.device().clearRequests();
        // Silent addresses take their whole reply timeout, so the scan is
        // still far from its end when the signal comes.
        lornit::test::ChildProcess p(
            QStringLiteral(LORNIT_READ_PATH),
            {QStringLiteral("--port"), QString::fromStdString(host.path()), QStringLiteral("--speed"),
             QStringLiteral("19200"), QStringLiteral("--scan"), QStringLiteral("--attempts"), QStringLiteral("1"),
             QStringLiteral("--reply-timeout"), QStringLiteral("200")});
        ASSERT_TRUE(p.started());
        // Until address 4 has been asked: the device at 2 has answered.
        const auto asked = [&] { return static_cast<int>(host.device().requests().size()); };
        // waitForExit(50) serves as the pause between looks, up to 600 times 50 ms, which is 30 s.
        // The loop ends once five requests, for addresses 0 to 4, are in the log.
        for (int i = 0; i < 600 && asked() < 5; ++i) {
            p.waitForExit(50);
        }
        ASSERT_GE(asked(), 5) << "signal " << signal;
        ASSERT_TRUE(p.signal(signal));
        ASSERT_TRUE(p.waitForExit(30000)) << "signal " << signal;
        const QString out = QString::fromUtf8(p.readOut());
        const QString err = QString::fromUtf8(p.readErr());
        // Fewer than 129 requests shows that the scan stopped early.
        EXPECT_LT(asked(), 129) << "signal " << signal;
        // An exit code of -1 would mean the process was ended by the signal.
        EXPECT_NE(p.exitCode(), -1) << "it died of the signal";
        EXPECT_EQ(p.exitCode(), 0) << "signal " << signal << ": " << err.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("      2  ЛОРНИТ-16\n"))) << out.toStdString();
        // Addresses start at 0, so the last address asked is asked() minus 1. Five requests give
        // "after address 4".
        EXPECT_EQ(err, QStringLiteral("scan stopped after address %1 of 128; 1 found\n").arg(asked() - 1))
            << "signal " << signal;
    }
}

TEST(CliArguments, ListPortsAsJsonHasEveryFieldForEachPort) {
    // No port has to exist: with none, the output is an empty array and the loop checks nothing.
    const ToolRun r = runTool({QStringLiteral("--list-ports"), QStringLiteral("--json")}, 10000);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(r.out.toUtf8(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << r.out.toStdString();
    ASSERT_TRUE(doc.isArray());
    for (const QJsonValue& port : doc.array()) {
        const QJsonObject o = port.toObject();
        // QJsonObject keeps its keys sorted, so the list is alphabetical. Each port must have all
        // eight keys and no others, even when a value is empty.
        EXPECT_EQ(o.keys(), (QStringList{"by_id", "description", "manufacturer", "name", "path", "product_id",
                                         "serial_number", "vendor_id"}))
            << r.out.toStdString();
        EXPECT_TRUE(o[QStringLiteral("path")].toString().startsWith(QStringLiteral("/dev/")));
    }
}
