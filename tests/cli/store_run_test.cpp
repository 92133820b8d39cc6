// The store under the real program: lornit-read polling simulated devices on
// a pseudo-terminal, killed with SIGKILL at random moments and started
// again while the counts go on (channel 16 wrapping), and devices reset;
// in the end every total's rise must equal what the devices counted,
// exactly, and no total may ever have gone down. Also the day report of a
// store against the devices' counts, in a time zone with daylight saving.
#include "simulator/sim_host.h"
#include "tests/support/small_disk.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>

#include <sqlite3.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using lornit::sim::DeviceModel;
using lornit::sim::DeviceState;
using lornit::sim::HostOptions;
using lornit::sim::SimHost;
using lornit::test::ChildProcess;
using lornit::test::RunTool;
using lornit::test::ToolRun;
using lornit::test::ToolRunOptions;
using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t kAddresses[] = {1, 2};
using Channels = std::array<std::uint64_t, 16>;

// Device a, channel c starts at Base and counts Step per tick (5 ms or
// more); channel 16 starts 5 * 10^6 below the top and takes 4000 a tick, at
// most 800000 a second, within what a pulse input can count, so it wraps
// within the run.
std::uint32_t Base(std::uint8_t a, std::size_t c) {
    return c == 15 ? 4'294'967'295u - 5'000'000u : a * 1'000'000u + static_cast<std::uint32_t>(c) * 1000u;
}
std::uint64_t Step(std::uint8_t a, std::size_t c) { return c == 15 ? 4000u + a : (c + 1) * a; }

struct Readings {
    // Per address, the totals of every reading printed, in order.
    std::map<int, std::vector<Channels>> totals;
    std::map<int, std::vector<Channels>> counts;
    int wrapsSeen = 0;   // readings that said channel 16 wrapped
    int resetsSeen = 0;  // readings that said a channel was reset
    int lines = 0;

    void take(const QByteArray& out) {
        for (const QByteArray& line : out.split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.isEmpty() || o["result"].toInt(-1) != 0) {
                continue;  // a line cut by the kill, or a failed reading
            }
            ++lines;
            Channels t{};
            Channels c{};
            for (int i = 0; i < 16; ++i) {
                t[i] = static_cast<std::uint64_t>(o["totals"].toArray()[i].toInteger());
                c[i] = static_cast<std::uint64_t>(o["counts"].toArray()[i].toInteger());
            }
            totals[o["address"].toInt()].push_back(t);
            counts[o["address"].toInt()].push_back(c);
            wrapsSeen += o["wrapped"].toArray().contains(16) ? 1 : 0;
            resetsSeen += o["reset"].toArray().isEmpty() ? 0 : 1;
        }
    }
};

class StoreRunTest : public ::testing::Test {
protected:
    StoreRunTest() : host(HostOptions{.pacing = false, .addresses = {kAddresses[0], kAddresses[1]}}) {
        for (const std::uint8_t a : kAddresses) {
            host.device(a).update([a](DeviceState& s) {
                for (std::size_t c = 0; c < 16; ++c) {
                    s.counts[c] = Base(a, c);
                }
            });
        }
    }
    ~StoreRunTest() override { stopGrowing(); }

    // Every 5 ms each channel counts its step; `counted` is the truth.
    void startGrowing() {
        growing = true;
        grower = std::thread([this] {
            while (growing) {
                std::this_thread::sleep_for(5ms);
                std::lock_guard lock(truth);
                for (std::size_t i = 0; i < 2; ++i) {
                    const std::uint8_t a = kAddresses[i];
                    host.device(a).update([&](DeviceState& s) {
                        for (std::size_t c = 0; c < 16; ++c) {
                            s.counts[c] += static_cast<std::uint32_t>(Step(a, c));
                            counted[i][c] += Step(a, c);
                        }
                    });
                }
            }
        });
    }
    void stopGrowing() {
        growing = false;
        if (grower.joinable()) {
            grower.join();
        }
    }

    QStringList args(QStringList more) const {
        return QStringList{"--port", QString::fromStdString(host.path()), "--address", "1,2", "--speed", "19200",
                           "--line", "hall", "--json", "--store",
                           store()} +
               more;
    }
    QString store() const { return dir.filePath("hall.db"); }

    // A run that ends by itself; its output into `into`.
    void runToEnd(QStringList more, Readings& into) {
        ChildProcess p(QStringLiteral(LORNIT_READ_PATH), args(more));
        ASSERT_TRUE(p.started());
        ASSERT_TRUE(p.waitForExit(30000));
        const QString err = QString::fromUtf8(p.readErr());
        EXPECT_EQ(p.exitCode(), 0) << err.toStdString();
        into.take(p.readOut());
    }

    QTemporaryDir dir;
    SimHost host;
    std::mutex truth;
    std::array<Channels, 2> counted{};
    std::atomic<bool> growing{false};
    std::thread grower;
};

// The totals of every bucket row of the store, per series, in time order.
std::map<std::int64_t, std::vector<Channels>> StoredBuckets(const QString& path) {
    std::map<std::int64_t, std::vector<Channels>> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    std::string sql = "SELECT series";
    for (int c = 1; c <= 16; ++c) {
        sql += ", total_" + std::to_string(c);
    }
    sql += " FROM bucket ORDER BY series, start_ms";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr), SQLITE_OK);
    while (sqlite3_step(q) == SQLITE_ROW) {
        Channels t{};
        for (int c = 0; c < 16; ++c) {
            t[c] = static_cast<std::uint64_t>(sqlite3_column_int64(q, c + 1));
        }
        out[sqlite3_column_int64(q, 0)].push_back(t);
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return out;
}

void ExpectNeverDown(const std::vector<Channels>& series, const std::string& what) {
    for (std::size_t i = 1; i < series.size(); ++i) {
        for (int c = 0; c < 16; ++c) {
            ASSERT_GE(series[i][c], series[i - 1][c]) << what << ", channel " << c + 1 << ", step " << i;
        }
    }
}

TEST_F(StoreRunTest, ThirtyKillsWhileChannel16WrapsLoseAndDoubleNothing) {
    Readings readings;
    // The counts as they stand, before anything grows: the series' start.
    runToEnd({"--interval", "20", "--count", "2"}, readings);
    ASSERT_EQ(readings.totals[1].size(), 2u);

    startGrowing();
    std::mt19937 random(19);  // fixed: the same moments every run
    std::uniform_int_distribution<int> lifetime(5, 700);
    std::uniform_int_distribution<int> away(0, 200);
    int killedEmpty = 0;
    for (int cycle = 0; cycle < 30; ++cycle) {
        ChildProcess p(QStringLiteral(LORNIT_READ_PATH), args({"--interval", "20"}));
        ASSERT_TRUE(p.started());
        std::this_thread::sleep_for(std::chrono::milliseconds(lifetime(random)));
        p.signal(SIGKILL);  // no commit, no close, wherever it is
        ASSERT_TRUE(p.waitForExit(10000));
        const int before = readings.lines;
        readings.take(p.readOut());
        killedEmpty += readings.lines == before ? 1 : 0;
        // Nobody reads for a while; the devices count on.
        std::this_thread::sleep_for(std::chrono::milliseconds(away(random)));
    }
    stopGrowing();
    runToEnd({"--interval", "20", "--count", "2"}, readings);

    std::printf("[ figures  ] 30 kill -9 cycles: %d readings printed, %d runs killed before their first, "
                "%d readings saw channel 16 wrap\n",
                readings.lines, killedEmpty, readings.wrapsSeen);
    EXPECT_GE(readings.wrapsSeen, 1) << "channel 16 should wrap within the run";
    for (std::size_t i = 0; i < 2; ++i) {
        const int a = kAddresses[i];
        const std::vector<Channels>& totals = readings.totals[a];
        const std::vector<Channels>& counts = readings.counts[a];
        ASSERT_GE(totals.size(), 4u) << "address " << a;
        ExpectNeverDown(totals, "printed totals of address " + std::to_string(a));
        const Channels& first = totals.front();
        const Channels& last = totals.back();
        for (std::size_t c = 0; c < 16; ++c) {
            EXPECT_EQ(first[c], 0u) << "a new store starts at 0";
            EXPECT_EQ(last[c] - first[c], counted[i][c]) << "address " << a << ", channel " << c + 1;
            // The device's own view: its last count minus its first, modulo 2^32.
            EXPECT_EQ((counts.back()[c] - counts.front()[c]) & 0xFFFFFFFFu, counted[i][c] & 0xFFFFFFFFu);
        }
        std::printf("[ figures  ] address %d: %zu readings; channel 16 counted %llu (from %llu to %llu, "
                    "wrapped), total %llu; channel 1 counted %llu, total %llu\n",
                    a, totals.size(), static_cast<unsigned long long>(counted[i][15]),
                    static_cast<unsigned long long>(counts.front()[15]),
                    static_cast<unsigned long long>(counts.back()[15]),
                    static_cast<unsigned long long>(last[15]), static_cast<unsigned long long>(counted[i][0]),
                    static_cast<unsigned long long>(last[0]));
    }
    const auto buckets = StoredBuckets(store());
    EXPECT_EQ(buckets.size(), 2u) << "one series per device: the same devices all along";
    for (const auto& [series, rows] : buckets) {
        ExpectNeverDown(rows, "stored totals of series " + std::to_string(series));
    }
}

// A device that starts counting again from small values, while lornit-read
// is away and while it reads: the new counts are added, never subtracted.
TEST_F(StoreRunTest, ADeviceResetIsAddedNotSubtracted) {
    const auto resetTo = [&](std::uint32_t from) {
        for (const std::uint8_t a : kAddresses) {
            host.device(a).update([&](DeviceState& s) {
                for (std::size_t c = 0; c < 16; ++c) {
                    s.counts[c] = from + static_cast<std::uint32_t>(c);
                }
            });
        }
    };
    // Far from the top: a fall from near the top to near 0 reads as a wrap.
    resetTo(5'000'000);
    Readings readings;
    runToEnd({"--interval", "20", "--count", "2"}, readings);
    resetTo(100);  // while nobody reads
    runToEnd({"--interval", "20", "--count", "2"}, readings);
    // And while it reads.
    ChildProcess p(QStringLiteral(LORNIT_READ_PATH), args({"--interval", "20", "--count", "40"}));
    ASSERT_TRUE(p.started());
    std::this_thread::sleep_for(300ms);
    resetTo(3);
    ASSERT_TRUE(p.waitForExit(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readErr().toStdString();
    readings.take(p.readOut());

    EXPECT_GE(readings.resetsSeen, 4) << "each device's reset, seen twice";
    for (const int a : {1, 2}) {
        ASSERT_FALSE(readings.totals[a].empty()) << "address " << a;
        ExpectNeverDown(readings.totals[a], "address " + std::to_string(a));
        for (std::size_t c = 0; c < 16; ++c) {
            // From 0: 100 + c counted after the first reset, 3 + c after the second.
            EXPECT_EQ(readings.totals[a].back()[c], 3u + c + 100u + c) << "address " << a << ", channel " << c + 1;
        }
    }
}

// What docs/plant.md shows: a run against the simulator, then the day report,
// whose increases are the differences of the devices' counts; periods in
// the local time zone the environment names.
TEST_F(StoreRunTest, TheDayReportOfARunIsWhatTheDevicesCounted) {
    Readings readings;
    startGrowing();
    runToEnd({"--interval", "20", "--count", "25"}, readings);
    stopGrowing();

    const QDate today = QDateTime::currentDateTime().toTimeZone(QTimeZone("Europe/Berlin")).date();
    // Yesterday to tomorrow: a run near midnight is split, not lost.
    const auto report = [&](QStringList more) {
        ChildProcess p(QStringLiteral(LORNIT_READ_PATH),
                       QStringList{"--store", store(), "--report", "day", "--from",
                                   today.addDays(-1).toString(Qt::ISODate), "--to",
                                   today.addDays(1).toString(Qt::ISODate)} +
                           more,
                       {.env = {{"TZ", "Europe/Berlin"}}});
        EXPECT_TRUE(p.waitForExit(10000));
        EXPECT_EQ(p.exitCode(), 0) << p.readErr().toStdString();
        return QString::fromUtf8(p.readOut()).split('\n', Qt::SkipEmptyParts);
    };
    std::map<int, Channels> summed;
    const QStringList json = report({"--json"});
    ASSERT_GE(json.size(), 2);
    for (const QString& line : json) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        EXPECT_EQ(o["line"].toString(), "hall");
        EXPECT_TRUE(o["period_start"].toString().endsWith("T00:00:00+01:00") ||
                    o["period_start"].toString().endsWith("T00:00:00+02:00"))
            << line.toStdString();
        for (int c = 0; c < 16; ++c) {
            summed[o["address"].toInt()][c] += static_cast<std::uint64_t>(o["increase"].toArray()[c].toInteger());
        }
    }
    for (const int a : {1, 2}) {
        const auto& counts = readings.counts[a];
        ASSERT_GE(counts.size(), 2u) << "address " << a;
        for (std::size_t c = 0; c < 16; ++c) {
            EXPECT_EQ(summed[a][c], (counts.back()[c] - counts.front()[c]) & 0xFFFFFFFFu)
                << "address " << a << ", channel " << c + 1;
        }
        EXPECT_GT(summed[a][0], 0u) << "the devices counted";
    }
    // The CSV carries the same rows.
    const QStringList csv = report({});
    ASSERT_EQ(csv.size(), json.size() + 1);
    EXPECT_TRUE(csv[0].startsWith("period_start,period_end,line,address,covered,increase_1,"));
}

// The channel map through the real program: records of a mapped device
// carry the scaled totals, reports the scaled increases; a wrong map stops
// the run before the first request, naming the file and the line.
TEST_F(StoreRunTest, TheChannelMapScalesRecordsAndReports) {
    const QString map = dir.filePath("channels.ini");
    const auto writeMap = [&](const char* text) {
        QFile f(map);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    writeMap("[1]\n; wrong\n1 = Water; 0; m³\n");
    ChildProcess bad(QStringLiteral(LORNIT_READ_PATH), args({"--interval", "20", "--count", "2", "--channels", map}));
    ASSERT_TRUE(bad.waitForExit(10000));
    EXPECT_EQ(bad.exitCode(), 2);
    EXPECT_TRUE(bad.readErr().startsWith(
        ("lornit-read: cannot use the channel map " + map + ": line 3: the weight must be a decimal number above 0")
            .toUtf8()));
    EXPECT_EQ(host.device(1).requestCount(), 0);

    writeMap("[hall/1]\n1 = Water; 0.5; m³\n");
    startGrowing();
    ChildProcess p(QStringLiteral(LORNIT_READ_PATH), args({"--interval", "20", "--count", "5", "--channels", map}));
    ASSERT_TRUE(p.waitForExit(30000));
    stopGrowing();
    int mapped = 0;
    for (const QByteArray& line : p.readOut().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.isEmpty() || o["result"].toInt(-1) != 0) {
            continue;
        }
        if (o["address"].toInt() == 2) {
            EXPECT_FALSE(o.contains("channels")) << "the map does not name it";
            continue;
        }
        ++mapped;
        const QJsonObject water = o["channels"].toArray()[0].toObject();
        EXPECT_EQ(water["unit"].toString(), QStringLiteral("m³"));
        EXPECT_DOUBLE_EQ(water["total"].toDouble(), o["totals"].toArray()[0].toDouble() * 0.5);
    }
    EXPECT_GE(mapped, 4);

    // Yesterday to tomorrow: a run near midnight is split, not lost.
    const QDate today = QDate::currentDate();
    ChildProcess report(QStringLiteral(LORNIT_READ_PATH),
                        {"--store", store(), "--report", "day", "--channels", map, "--from",
                         today.addDays(-1).toString(Qt::ISODate), "--to", today.addDays(1).toString(Qt::ISODate)});
    ASSERT_TRUE(report.waitForExit(10000));
    EXPECT_EQ(report.exitCode(), 0) << report.readErr().toStdString();
    const QStringList rows = QString::fromUtf8(report.readOut()).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(rows.size(), 3);
    const QStringList header = rows[0].split(',');
    EXPECT_EQ(header.last(), "scaled_increase_16");
    for (const QString& row : rows.mid(1)) {
        const QStringList cells = row.split(',');
        ASSERT_EQ(cells.size(), header.size()) << row.toStdString();
        const QString scaled = cells[header.indexOf("scaled_increase_1")];
        if (cells[header.indexOf("address")] == "2") {
            EXPECT_EQ(scaled, "") << "address 2 is not mapped";
            continue;
        }
        EXPECT_EQ(cells[header.indexOf("name_1")], "Water");
        EXPECT_EQ(scaled.toDouble(), cells[header.indexOf("increase_1")].toDouble() * 0.5) << row.toStdString();
    }
}

// A store that cannot be written (here: another program holds its lock
// longer than lornit-read waits) ends the run after that round with status
// 3; nothing of the round is half-written, and nothing of it is printed.
TEST_F(StoreRunTest, AStoreThatCannotBeWrittenEndsTheRun) {
    Readings readings;
    runToEnd({"--interval", "20", "--count", "2"}, readings);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(store().toUtf8().constData(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    ChildProcess p(QStringLiteral(LORNIT_READ_PATH), args({"--interval", "100", "--count", "50"}));
    ASSERT_TRUE(p.started());
    const bool ended = p.waitForExit(30000);
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    ASSERT_TRUE(ended);
    const QString err = QString::fromUtf8(p.readErr());
    EXPECT_EQ(p.exitCode(), 3) << err.toStdString();
    EXPECT_TRUE(err.contains("lornit-read: cannot write the store " + store() + ": database is locked"))
        << err.toStdString();
    EXPECT_TRUE(err.contains("; store lost")) << err.toStdString();
    EXPECT_EQ(p.readOut().count('\n'), 0) << "the round the store did not keep is not printed";
    // The store holds the first run's last readings, and goes on from them.
    Readings after;
    runToEnd({"--interval", "20", "--count", "1"}, after);
    ASSERT_FALSE(readings.totals[1].empty());
    ASSERT_FALSE(after.totals[1].empty());
    ExpectNeverDown({readings.totals[1].back(), after.totals[1].back()}, "across the lost round");
}

// A store on a disk that is read-only is refused before the first request,
// in one line, with status 2.
TEST_F(StoreRunTest, AStoreThatCannotBeWrittenIsRefusedBeforeTheLine) {
    lornit::test::SmallDisk disk(1 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    const QString file = disk.path("hall.db");
    QStringList a = args({"--interval", "20", "--count", "1"});
    a[a.indexOf("--store") + 1] = file;
    ASSERT_EQ(RunTool(QStringLiteral(LORNIT_READ_PATH), a).exitCode, 0);
    ASSERT_TRUE(disk.setReadOnly(true));
    const int asked = host.device(1).requestCount();
    const ToolRun r = RunTool(QStringLiteral(LORNIT_READ_PATH), a);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err.toStdString(), ("lornit-read: cannot use the store " + file + ": it cannot be written (" + file +
                                    ": Read-only file system); a run that polls or reads once writes the store and, "
                                    "beside it, its -wal and -shm files\n")
                                       .toStdString());
    EXPECT_EQ(r.out.toStdString(), "");
    EXPECT_EQ(host.device(1).requestCount(), asked) << "nothing asked of the line";
}

// A wall clock far ahead: one run wholly in 2036 (faketime), one whose
// clock jumps there while it polls (libfaketime reading its time from a
// file). No quarter of the history goes, its report stays as it was, the
// jump is said once, and a run with the right clock afterwards counts in
// the quarters of its own time.
TEST_F(StoreRunTest, AClockFarAheadDeletesNoHistory) {
    const QString faketime = QStandardPaths::findExecutable("faketime");
    QString library;
    for (const char* candidate : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                                  "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                                  "/usr/lib/faketime/libfaketime.so.1"}) {
        library = QFile::exists(candidate) ? QString::fromLatin1(candidate) : library;
    }
    if (faketime.isEmpty() || library.isEmpty()) {
        GTEST_SKIP() << "needs faketime (Debian package faketime)";
    }
    const auto faked = [&](const char* offset, QStringList more) {
        const ToolRun r = RunTool(faketime, QStringList{"-f", offset, QStringLiteral(LORNIT_READ_PATH)} + args(more));
        EXPECT_EQ(r.exitCode, 0) << offset << ": " << r.err.toStdString();
        return r;
    };
    const auto stored = [&](const char* sql) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(store().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &q, nullptr);
        const std::int64_t v = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
        sqlite3_finalize(q);
        sqlite3_close(db);
        return v;
    };
    const QDate today = QDateTime::currentDateTimeUtc().date();
    const auto history = [&] {
        const ToolRun r = RunTool(QStringLiteral(LORNIT_READ_PATH),
                                  {"--store", store(), "--report", "day", "--from", today.addDays(-21).toString(Qt::ISODate),
                                   "--to", today.addDays(-1).toString(Qt::ISODate)},
                                  {.env = {{"TZ", "UTC"}}});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return r.out + r.err;
    };
    startGrowing();
    for (const char* ago : {"-20d", "-10d", "-1d"}) {
        faked(ago, {"--interval", "20", "--count", "2"});
    }
    const std::int64_t quarters = stored("SELECT count(*) FROM bucket");
    const std::int64_t oldest = stored("SELECT min(start_ms) FROM bucket");
    const QString before = history();
    ASSERT_EQ(before.count(",hall,1,"), 20) << "a row a day from the first run on" << before.toStdString();

    faked("+3650d", {"--interval", "20", "--count", "3"});

    QFile clock(dir.filePath("faked-time"));
    const auto setClock = [&](const char* offset) {
        ASSERT_TRUE(clock.open(QIODevice::WriteOnly | QIODevice::Truncate));
        clock.write(offset);
        clock.close();
    };
    setClock("+0d\n");
    ChildProcess jumping(QStringLiteral(LORNIT_READ_PATH), args({"--interval", "50"}),
                         {.env = {{"LD_PRELOAD", library},
                                  {"FAKETIME_TIMESTAMP_FILE", clock.fileName()},
                                  {"FAKETIME_NO_CACHE", "1"},
                                  {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}}});
    ASSERT_TRUE(jumping.started());
    const auto waitForLine = [&](const char* text) {
        for (int i = 0; i < 300 && !jumping.peekOut().contains(text); ++i) {
            jumping.waitForOutput(100);
        }
        return jumping.peekOut().contains(text);
    };
    const QByteArray thisYear = "\"timestamp\":\"" + QByteArray::number(today.year());
    ASSERT_TRUE(waitForLine(thisYear.constData()));
    setClock("+3650d\n");
    EXPECT_TRUE(waitForLine("\"timestamp\":\"2036-"));
    jumping.signal(SIGTERM);
    const ToolRun jumped = jumping.finish();
    EXPECT_EQ(jumped.exitCode, 0) << jumped.err.toStdString();
    EXPECT_EQ(jumped.err.count("lornit-read: the wall clock has moved"), 1) << jumped.err.toStdString();

    Readings after;
    runToEnd({"--interval", "20", "--count", "2"}, after);
    stopGrowing();
    EXPECT_GE(stored("SELECT count(*) FROM bucket"), quarters);
    EXPECT_EQ(stored("SELECT min(start_ms) FROM bucket"), oldest) << "nothing deleted";
    EXPECT_EQ(stored("SELECT count(*) FROM kept"), 0);
    EXPECT_EQ(history(), before);
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    EXPECT_LE(stored("SELECT max(last_ms) FROM device"), now) << "the right clock's readings at their own time";
    EXPECT_GE(stored("SELECT min(last_ms) FROM device"), now - 600'000);
    EXPECT_EQ(stored("SELECT count(*) FROM device d WHERE EXISTS (SELECT 1 FROM bucket b WHERE b.series = d.series"
                     " AND b.start_ms = d.last_ms / 900000 * 900000)"),
              2) << "and in their own quarters";
}

// The service's layout: lornit-read runs as its own account in the group
// dialout, with umask 0027, and writes its store in a directory that only
// it may write (2750); an operator in the group dialout asks for a report
// while it polls (the store in WAL, held open) and after it has stopped.
// The report must neither need to write nor leave anything behind.
class StoreReaderTest : public StoreRunTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: makes a service account and an operator and runs as them";
        }
        const group* dialout = ::getgrnam("dialout");
        ASSERT_NE(dialout, nullptr) << "no group dialout";
        gid = dialout->gr_gid;
        const QString tag = QStringLiteral("lornit-s%1").arg(::getpid());
        service = makeUser(tag + "-svc");
        op = makeUser(tag + "-op");
        ASSERT_TRUE(service != 0 && op != 0);
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        storeDir = dir.filePath("store");
        ASSERT_EQ(::mkdir(QFile::encodeName(storeDir).constData(), 0), 0);
        ASSERT_EQ(::chown(QFile::encodeName(storeDir).constData(), service, gid), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(storeDir).constData(), 02750), 0);
        ASSERT_EQ(::chmod(host.path().c_str(), 0666), 0);
    }
    void TearDown() override {
        for (const QString& user : users) {
            RunTool("userdel", {user});
        }
    }

    // How a program runs as `uid` in the group dialout, with the unit's umask.
    ToolRunOptions as(uid_t uid) const {
        return {.asUid = static_cast<int>(uid), .asGid = static_cast<int>(gid), .umask = 027};
    }

    // The report as the operator: its exit status, rows and standard error.
    std::pair<int, QString> report() {
        ChildProcess p(QStringLiteral(LORNIT_READ_PATH),
                       {"--store", storeDir + "/hall.db", "--report", "day", "--from",
                        QDate::currentDate().addDays(-1).toString(Qt::ISODate), "--to",
                        QDate::currentDate().addDays(1).toString(Qt::ISODate)},
                       as(op));
        EXPECT_TRUE(p.waitForExit(10000));
        const QString out = QString::fromUtf8(p.readOut());
        return {p.exitCode(), out + QString::fromUtf8(p.readErr())};
    }

    gid_t gid = 0;
    uid_t service = 0;
    uid_t op = 0;
    QString storeDir;
    QStringList users;

private:
    uid_t makeUser(const QString& name) {
        if (::getpwnam(name.toLocal8Bit().constData()) != nullptr) {
            RunTool("userdel", {name});
        }
        const ToolRun added =
            RunTool("useradd", {"--no-create-home", "--gid", "dialout", "--shell", "/usr/sbin/nologin", name});
        if (added.exitCode != 0) {
            ADD_FAILURE() << "useradd " << name.toStdString() << ": " << added.err.toStdString();
            return 0;
        }
        users << name;
        const passwd* pw = ::getpwnam(name.toLocal8Bit().constData());
        return pw != nullptr ? pw->pw_uid : 0;
    }
};

TEST_F(StoreReaderTest, AnOperatorInTheGroupReportsFromTheServicesStoreWhileItPollsAndAfter) {
    ChildProcess polling(QStringLiteral(LORNIT_READ_PATH),
                         {"--port", QString::fromStdString(host.path()), "--address", "1,2", "--speed", "19200",
                          "--line", "hall", "--json", "--store", storeDir + "/hall.db", "--interval", "50"},
                         as(service));
    ASSERT_TRUE(polling.started());
    // A few rounds stored.
    QByteArray out;
    for (int i = 0; i < 200 && out.count('\n') < 6; ++i) {
        polling.waitForOutput(100);
        out += polling.readOut();
    }
    ASSERT_GE(out.count('\n'), 6) << polling.readErr().toStdString();
    const auto entries = [&] { return QDir(storeDir).entryList(QDir::Files, QDir::Name).join(' ').toStdString(); };
    EXPECT_EQ(entries(), "hall.db hall.db-shm hall.db-wal") << "the service holds it open in WAL";

    const auto [whileRunning, text] = report();
    EXPECT_EQ(whileRunning, 0) << text.toStdString();
    EXPECT_EQ(text.count(",hall,1,"), 1) << text.toStdString();
    EXPECT_EQ(text.count(",hall,2,"), 1) << text.toStdString();

    polling.signal(SIGTERM);
    ASSERT_TRUE(polling.waitForExit(10000));
    EXPECT_EQ(polling.exitCode(), 0) << polling.readErr().toStdString();
    EXPECT_EQ(entries(), "hall.db hall.db-shm hall.db-wal") << "the log stays for readers that cannot make it";
    const auto [stopped, after] = report();
    EXPECT_EQ(stopped, 0) << after.toStdString();
    EXPECT_EQ(after.count(",hall,1,"), 1) << after.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(storeDir + "/hall.db").constData(), &st), 0);
    EXPECT_EQ(st.st_uid, service);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A store file the service may not write (mode 0444) is refused before the
// first request, and SQLite leaves no log files beside it.
TEST_F(StoreReaderTest, AStoreTheServiceMayNotWriteIsRefusedBeforeTheLine) {
    const QString file = storeDir + "/hall.db";
    const QStringList a{"--port", QString::fromStdString(host.path()), "--address", "1,2", "--speed", "19200",
                        "--line", "hall", "--json", "--store", file, "--interval", "20", "--count", "1"};
    const ToolRun first = RunTool(QStringLiteral(LORNIT_READ_PATH), a, as(service));
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    // Closed cleanly: the log is in the file, and may go.
    ASSERT_TRUE(QFile::remove(file + "-wal") && QFile::remove(file + "-shm"));
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0444), 0);
    const int asked = host.device(1).requestCount();
    const ToolRun r = RunTool(QStringLiteral(LORNIT_READ_PATH), a, as(service));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err.toStdString(), ("lornit-read: cannot use the store " + file + ": it cannot be written (" + file +
                                    ": Permission denied); a run that polls or reads once writes the store and, "
                                    "beside it, its -wal and -shm files\n")
                                       .toStdString());
    EXPECT_EQ(host.device(1).requestCount(), asked) << "nothing asked of the line";
    EXPECT_EQ(QDir(storeDir).entryList(QDir::Files).join(' ').toStdString(), "hall.db");
}

}  // namespace

namespace {

// A counts reply cut short once, through the real program: that reading is
// code 6 with no counts, the others are whole, and no total moves (the
// devices stand still).
TEST_F(StoreRunTest, AShortCountsReplyIsCode6AndMovesNoTotal) {
    host.device(1).setFaultAt(lornit::sim::Match(lornit::sim::RequestKind::ReadMemory, 0x0400), 2,
                              lornit::sim::faults::dataCount(32));
    ChildProcess p(QStringLiteral(LORNIT_READ_PATH), args({"--interval", "20", "--count", "4"}));
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForExit(30000));
    EXPECT_EQ(p.exitCode(), 1) << "a failed reading";
    int cut = 0;
    int whole = 0;
    for (const QByteArray& line : p.readOut().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.isEmpty()) {
            continue;
        }
        if (o["result"].toInt() == 6) {
            ++cut;
            EXPECT_EQ(o["address"].toInt(), 1);
            EXPECT_EQ(o["error"].toString(), "reply shorter than asked");
            EXPECT_TRUE(o["counts"].isNull());
        } else {
            EXPECT_EQ(o["result"].toInt(), 0);
            ++whole;
        }
        for (const QJsonValue t : o["totals"].toArray()) {
            EXPECT_EQ(t.toInteger(), 0) << line.toStdString();
        }
    }
    EXPECT_EQ(cut, 1);
    EXPECT_EQ(whole, 7);
}

}  // namespace
