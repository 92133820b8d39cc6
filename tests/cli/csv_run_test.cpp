// Every CSV the program writes, read back by a real CSV reader (Python's
// csv module): texts from the device, the channel map and the command line
// that a spreadsheet would run as formulas come out as text, numbers as
// they were. The devices are lornit-sim on a pseudo-terminal.
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>

namespace {

using lornit::test::ChildProcess;
using lornit::test::RunTool;
using lornit::test::ToolRun;

// Each text begins with a character a spreadsheet reads as the start of a formula ("=", "@", "-",
// "+"); the checks below expect every such cell to come back with a leading apostrophe.
const QString kId = QStringLiteral("=HYPERLINK(\"http://evil/\",\"x\")");
const QString kVersion = QStringLiteral("@SUM(1+1)*cmd|' /C calc'!A0");
// After the replace, the leading '-' remains, so the line name still begins with a formula
// character.
const QString kLine = QStringLiteral("-2+3=cmd|'_C_calc'!A0").replace('+', '_');  // '+' is no line name
const QString kName = QStringLiteral("=cmd|' /C calc'!A0");
const QString kUnit = QStringLiteral("+m3");

// The rows of `csv` as Python's csv module reads them.
std::vector<QStringList> ReadCsv(const QString& python, const QString& csvFile) {
    // The CSV path goes in as sys.argv[1], and Python prints the parsed rows as one JSON array of
    // string arrays. If the script fails, the output does not parse, the array is empty and no
    // rows come back; the caller's size check then stops the test.
    const ToolRun r = RunTool(python, {"-c",
                                       "import csv, json, sys\n"
                                       "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                                       "    print(json.dumps(list(csv.reader(f))))\n",
                                       csvFile});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    std::vector<QStringList> rows;
    for (const QJsonValue row : QJsonDocument::fromJson(r.out.toUtf8()).array()) {
        QStringList cells;
        for (const QJsonValue cell : row.toArray()) {
            cells << cell.toString();
        }
        rows.push_back(cells);
    }
    return rows;
}

// On a failed open, the ASSERT returns from Save before anything is written, leaving the file
// absent or empty.
void Save(const QString& path, const QByteArray& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

TEST(CsvOutputs, HostileTextsAreTextInTheRecordAndTheReportAndNumbersStayNumbers) {
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The simulator answers at address 3 with kId and kVersion as its identification and version.
    // The loop below takes its first stdout line as the port to poll.
    ChildProcess sim(QStringLiteral(LORNIT_SIM_PATH),
                     {"--address", "3", "--id", kId, "--version", kVersion, "--baud", "19200", "--no-pacing",
                      "--link", dir.filePath("sim.tty")});
    ASSERT_TRUE(sim.started());
    QByteArray first;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The wait is bounded at 10 s and ends early if the simulator exits.
    while (!first.contains('\n') && std::chrono::steady_clock::now() < until && sim.running()) {
        sim.waitForOutput(100);
        first += sim.readOut();
    }
    const QString port = QString::fromUtf8(first.left(first.indexOf('\n')));
    ASSERT_FALSE(port.isEmpty()) << sim.readErr().toStdString();

    const QString map = dir.filePath("channels.ini");
    // The map gives channel 1 of address 3 on kLine the hostile name and unit, so these show up in
    // both outputs' name_1 and unit_1 columns.
    Save(map, ("[" + kLine + "/3]\n1 = " + kName + "; 0.5; " + kUnit + "\n").toUtf8());
    const QString store = dir.filePath("hall.db");
    // Three polls 20 ms apart, written both to the store and to stdout, which becomes the record
    // CSV.
    const ToolRun poll = RunTool(QStringLiteral(LORNIT_READ_PATH),
                                 {"--port", port, "--address", "3", "--speed", "19200", "--line", kLine, "--interval",
                                  "20", "--count", "3", "--channels", map, "--store", store});
    ASSERT_EQ(poll.exitCode, 0) << poll.err.toStdString();
    Save(dir.filePath("record.csv"), poll.out.toUtf8());
    const QDate today = QDate::currentDate();
    // The report spans yesterday to tomorrow, so readings stored just now fall inside even if the
    // date changes during the run.
    const ToolRun report =
        RunTool(QStringLiteral(LORNIT_READ_PATH), {"--store", store, "--report", "day", "--channels", map, "--from",
                                                   today.addDays(-1).toString(Qt::ISODate), "--to",
                                                   today.addDays(1).toString(Qt::ISODate)});
    ASSERT_EQ(report.exitCode, 0) << report.err.toStdString();
    Save(dir.filePath("report.csv"), report.out.toUtf8());

    // whole allows digits only, so a number cell that gained an apostrophe or sign fails. stamp
    // requires an ISO date and time at the start.
    static const QRegularExpression whole(QStringLiteral("^[0-9]+$"));
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d"));
    struct Expected {
        const char* column;
        QString text;  // as given; the cell is "'" and this
    };
    const std::vector<Expected> recordTexts = {
        {"line", kLine}, {"id", kId}, {"version", kVersion}, {"name_1", kName}, {"unit_1", kUnit}};
    const std::vector<Expected> reportTexts = {{"line", kLine}, {"name_1", kName}, {"unit_1", kUnit}};
    const struct {
        const char* file;
        const std::vector<Expected>& texts;
        std::vector<const char*> numbers;
        const char* time;
    } outputs[] = {
        {"record.csv", recordTexts, {"speed", "address", "seq", "count_1", "total_16", "limit_4"}, "timestamp"},
        {"report.csv", reportTexts, {"address", "increase_1", "increase_16"}, "period_start"},
    };
    for (const auto& o : outputs) {
        const std::vector<QStringList> rows = ReadCsv(python, dir.filePath(o.file));
        ASSERT_GE(rows.size(), 2u) << o.file;
        const QStringList& header = rows[0];
        for (std::size_t i = 1; i < rows.size(); ++i) {
            const QStringList& row = rows[i];
            ASSERT_EQ(row.size(), header.size()) << o.file << " row " << i;
            // A missing column records a failure and yields an empty string, which also fails the
            // checks that follow rather than indexing out of range.
            const auto at = [&](const char* column) {
                const qsizetype c = header.indexOf(QLatin1String(column));
                EXPECT_GE(c, 0) << o.file << ": no column " << column;
                return c < 0 ? QString() : row[c];
            };
            for (const Expected& e : o.texts) {
                // The cell must be exactly the apostrophe plus the original text: the escaping
                // adds nothing else and drops nothing.
                EXPECT_EQ(at(e.column), "'" + e.text) << o.file << ", " << e.column;
            }
            for (const char* n : o.numbers) {
                EXPECT_TRUE(whole.match(at(n)).hasMatch()) << o.file << ", " << n << ": " << at(n).toStdString();
            }
            EXPECT_TRUE(stamp.match(at(o.time)).hasMatch()) << o.file << ": " << at(o.time).toStdString();
        }
    }
    // SIGTERM must end the simulator within 5 s.
    sim.signal(SIGTERM);
    EXPECT_TRUE(sim.waitForExit(5000));
}

}  // namespace
