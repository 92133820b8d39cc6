// The store on a real file, in-process: totals that go on across a restart
// (what the device counted meanwhile included), a new series for another
// device, quarter-hour totals and covered time, files it must refuse, and
// the periods and reports made from it, daylight-saving days included.
// Times are given; no device, no clock.
#include "device_tracker.h"
#include "period_report.h"
#include "totals_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

using namespace lornit::plant;
using lornit::Reading;
using namespace std::chrono_literals;

namespace {

Reading Counts(std::uint32_t c1, std::uint32_t c16, const char* id = nullptr) {
    Reading r;
    r.countsRead = r.statusRead = r.limitsRead = true;
    r.counts[0] = c1;
    r.counts[15] = c16;
    if (id != nullptr) {
        r.id = QString::fromUtf8(id);
        r.idRead = true;
    }
    return r;
}

WallClock::time_point At(const char* iso) {
    const QDateTime t = QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate);
    EXPECT_TRUE(t.isValid()) << iso;
    return WallClock::time_point{} + std::chrono::milliseconds(t.toMSecsSinceEpoch());
}

std::int64_t Ms(const char* iso) { return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toMSecsSinceEpoch(); }

// One run of lornit-read as far as the store sees it: a tracker resumed
// from the store, readings at given times, one commit per round.
struct StoreRun {
    explicit StoreRun(const std::string& path, const std::string& line = "hall") : tracker({line, "/dev/x", 9600}) {
        std::string error;
        store = TotalsStore::Open(path, TotalsStore::Mode::Write, error);
        EXPECT_TRUE(store) << error;
        for (auto& [address, d] : store->devices(line)) {
            tracker.resume(address, d.series);
        }
    }
    ReadingRecord read(std::uint8_t address, const Reading& r, WallClock::time_point at) {
        std::vector<LampEvent> events;
        const ReadingRecord rec = tracker.add(address, r, SteadyClock::time_point{} + at.time_since_epoch(), at, events);
        store->add(rec);
        std::string error;
        EXPECT_TRUE(store->commit(error)) << error;
        return rec;
    }
    DeviceTracker tracker;
    std::unique_ptr<TotalsStore> store;
};

class StoreTest : public ::testing::Test {
protected:
    std::string path() const { return dir.filePath("s.db").toStdString(); }
    QTemporaryDir dir;
};

TEST_F(StoreTest, TotalsGoOnAcrossARestartWithWhatWasCountedMeanwhile) {
    {
        StoreRun run(path());
        EXPECT_EQ(run.read(1, Counts(100, 4'294'967'000u, "A-1"), At("2026-12-15T10:00:00Z")).series, SeriesStart::First);
        const ReadingRecord r = run.read(1, Counts(150, 4'294'967'200u), At("2026-12-15T10:00:01Z"));
        EXPECT_EQ((*r.totals)[0], 50u);
        EXPECT_EQ((*r.totals)[15], 200u);
    }
    {
        // Meanwhile channel 16 wrapped and channel 1 went on.
        StoreRun run(path());
        const ReadingRecord r = run.read(1, Counts(400, 500u, "A-1"), At("2026-12-15T10:05:00Z"));
        EXPECT_EQ(r.series, SeriesStart::Continued);
        EXPECT_EQ((*r.totals)[0], 300u);
        EXPECT_EQ((*r.totals)[15], 200u + 95u + 1u + 500u);
        EXPECT_EQ(r.steps[15], CounterStep::Wrap);
    }
    {
        // The device was reset meanwhile: its new counts are added.
        StoreRun run(path());
        const ReadingRecord r = run.read(1, Counts(7, 9, "A-1"), At("2026-12-15T10:06:00Z"));
        EXPECT_EQ((*r.totals)[0], 307u);
        EXPECT_EQ((*r.totals)[15], 805u);
        EXPECT_EQ(r.steps[0], CounterStep::Reset);
    }
    {
        // Another device at the address: a new series from 0, the old one kept.
        StoreRun run(path());
        const ReadingRecord r = run.read(1, Counts(5000, 6000, "B-2"), At("2026-12-15T10:07:00Z"));
        EXPECT_EQ(r.series, SeriesStart::Replaced);
        EXPECT_EQ(*r.totals, Totals{});
        const ReadingRecord next = run.read(1, Counts(5001, 6000), At("2026-12-15T10:07:01Z"));
        EXPECT_EQ((*next.totals)[0], 1u);
    }
    // Another line in the same store has its own devices.
    EXPECT_TRUE(StoreRun(path(), "other").store->devices("other").empty());
    std::string error;
    auto store = TotalsStore::Open(path(), TotalsStore::Mode::Read, error);
    ASSERT_TRUE(store) << error;
    const auto devices = store->devices("hall");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.at(1).series.id, QStringLiteral("B-2"));
    EXPECT_EQ(devices.at(1).series.lastCounts[0], 5001u);
    EXPECT_EQ(devices.at(1).series.totals[0], 1u);
    EXPECT_EQ(devices.at(1).lastMs, Ms("2026-12-15T10:07:01Z"));
    // Both series are in the reports: 307 counted by A-1, 1 by B-2.
    const auto day = store->increases(Ms("2026-12-15T00:00:00Z"), Ms("2026-12-16T00:00:00Z"), error);
    ASSERT_EQ(day.size(), 1u);
    EXPECT_EQ(day[0].increase[0], 308u);
    EXPECT_EQ(day[0].increase[15], 805u);
}

// SQLite keeps signed 64-bit integers: a total past 2^63 (a long life
// carried over) must come back as the same unsigned number.
TEST_F(StoreTest, TotalsBeyondTheSignedRangeComeBackExact) {
    StoreRun run(path());
    SeriesState big;
    big.totals[0] = 18'446'744'073'709'551'000u;
    run.tracker.resume(3, big);
    run.read(3, Counts(10, 0), At("2026-12-15T11:00:00Z"));
    run.store.reset();
    std::string error;
    const auto store = TotalsStore::Open(path(), TotalsStore::Mode::Read, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->devices("hall").at(3).series.totals[0], 18'446'744'073'709'551'010u);
}

TEST_F(StoreTest, QuarterHoursKeepTheTotalsAndTheTimeCovered) {
    StoreRun run(path());
    run.store->setCoverGap(2min);
    // Every 40 s from 10:13:00 to 10:17:00, then a gap of 10 min, then on.
    std::uint32_t count = 1000;
    for (const char* t : {"10:13:00", "10:13:40", "10:14:20", "10:15:00", "10:15:40", "10:16:20", "10:17:00",
                          "10:27:00", "10:27:40"}) {
        run.read(1, Counts(count, 0), At((std::string("2026-12-15T") + t + "Z").c_str()));
        count += 10;
    }
    std::string error;
    const auto quarter = [&](const char* from, const char* to) {
        const auto rows = run.store->increases(Ms(from), Ms(to), error);
        EXPECT_EQ(rows.size(), 1u) << from;
        return rows.empty() ? DeviceIncrease{} : rows[0];
    };
    // 10:00-10:15: readings up to 10:14:20 (base 0: the series began in it),
    // covered from 10:13:00 to 10:15:00 (the interval reaching into 10:15).
    const DeviceIncrease first = quarter("2026-12-15T10:00:00Z", "2026-12-15T10:15:00Z");
    EXPECT_EQ(first.increase[0], 20u);
    EXPECT_EQ(first.coveredMs, 120'000);
    const DeviceIncrease second = quarter("2026-12-15T10:15:00Z", "2026-12-15T10:30:00Z");
    EXPECT_EQ(second.increase[0], 60u) << "1020 at 10:14:20 to 1080 at 10:27:40";
    EXPECT_EQ(second.coveredMs, 120'000 + 40'000) << "10:15 to 10:17, and 10:27:00 to 10:27:40; not the gap";
    EXPECT_EQ(quarter("2026-12-15T10:00:00Z", "2026-12-15T10:30:00Z").increase[0], 80u);
    EXPECT_TRUE(run.store->increases(Ms("2026-12-15T11:00:00Z"), Ms("2026-12-15T12:00:00Z"), error).empty());

    // A clock set back puts nothing into an earlier quarter.
    run.read(1, Counts(count, 0), At("2026-12-15T10:05:00Z"));
    EXPECT_EQ(quarter("2026-12-15T10:00:00Z", "2026-12-15T10:15:00Z").increase[0], 20u);
    EXPECT_EQ(quarter("2026-12-15T10:15:00Z", "2026-12-15T10:30:00Z").increase[0], 70u);
}

TEST_F(StoreTest, OnlyARegularFileHoldingAStoreIsUsed) {
    const auto at = [&](const char* name) { return dir.filePath(name).toStdString(); };
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_TRUE(QDir(dir.path()).mkdir("directory"));
    std::ofstream(at("text")) << "[Ports]\nCOM1=/dev/ttyUSB0\n";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(at("other.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE accounts (name TEXT)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    {
        StoreRun run(at("newer.db"));
        run.read(1, Counts(1, 1), At("2026-12-15T10:00:00Z"));
    }
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(at("newer.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    const struct {
        std::string path;
        TotalsStore::Mode mode;
        const char* says;
    } cases[] = {
        {at("fifo"), TotalsStore::Mode::Write, "not a regular file"},
        {at("directory"), TotalsStore::Mode::Write, "not a regular file"},
        {"/dev/zero", TotalsStore::Mode::Write, "not a regular file"},
        {at("text"), TotalsStore::Mode::Write, "not a lornit-read store (not an SQLite database)"},
        {at("other.db"), TotalsStore::Mode::Write, "not a lornit-read store"},
        {at("newer.db"), TotalsStore::Mode::Write, "made by a newer lornit-read (store version 99)"},
        {at("missing.db"), TotalsStore::Mode::Read, "no such file"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(TotalsStore::Open(c.path, c.mode, error)) << c.path;
        EXPECT_EQ(error, c.says) << c.path;
    }
    // Refused files are left as they were.
    std::ifstream text(at("text"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(text), {}), "[Ports]\nCOM1=/dev/ttyUSB0\n");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(at("other.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &q, nullptr);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(q, 0), 1) << "no table of ours added";
    sqlite3_finalize(q);
    sqlite3_close(db);
}

}  // namespace
