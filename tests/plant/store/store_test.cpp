// The store on a real file, in-process: totals that go on across a restart
// (what the device counted meanwhile included), a new series for another
// device, quarter-hour totals and covered time, files it must refuse, and
// the periods and reports made from it, daylight-saving days included.
// Times are given; no device, no clock.
#include "plant/record/device_tracker.h"
#include "plant/record/json_line.h"
#include "plant/store/period_report.h"
#include "plant/store/totals_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "tests/support/small_disk.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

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
            tracker.resume(address, d.series, d.lastMs);
        }
        // The run's clocks: the reading's time, on a steady clock that
        // agrees unless a test moves the wall clock (`jump`).
        store->setClocks([this] {
            return std::pair{now + jump, SteadyClock::time_point{} + now.time_since_epoch()};
        });
    }
    ReadingRecord read(std::uint8_t address, const Reading& r, WallClock::time_point at) {
        now = at - jump;
        std::vector<LampEvent> events;
        const ReadingRecord rec = tracker.add(address, r, SteadyClock::time_point{} + at.time_since_epoch(), at, events);
        store->add(rec);
        std::string error;
        EXPECT_TRUE(store->commit(error)) << error;
        return rec;
    }
    DeviceTracker tracker;
    std::unique_ptr<TotalsStore> store;
    WallClock::time_point now{};
    WallClock::duration jump{};  // how far the wall clock is off the steady one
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
        // The device was reset meanwhile: held until the next reading
        // confirms it, then its new counts are added. Until then the store
        // keeps the counts before.
        StoreRun run(path());
        const ReadingRecord held = run.read(1, Counts(6, 8, "A-1"), At("2026-12-15T10:06:00Z"));
        EXPECT_EQ(held.steps[0], CounterStep::Suspect);
        EXPECT_EQ((*held.totals)[0], 300u);
        EXPECT_EQ(run.store->devices("hall").at(1).series.lastCounts[0], 400u);
        const ReadingRecord r = run.read(1, Counts(7, 9), At("2026-12-15T10:06:01Z"));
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

// What a restarted run needs besides the totals: each device's last
// sequence number (failed readings too) and the messages the broker has not
// taken, oldest first, each until it is forgotten.
TEST_F(StoreTest, SequencesAndWaitingMessagesOutliveTheRun) {
    std::vector<std::uint64_t> keys;
    {
        StoreRun run(path());
        run.read(1, Counts(1, 1), At("2026-12-15T10:00:00Z"));
        Reading failed;
        failed.result = 2;
        std::vector<LampEvent> events;
        run.tracker.add(2, failed, {}, At("2026-12-15T10:00:01Z"), events);
        run.store->add(run.tracker.add(2, failed, {}, At("2026-12-15T10:00:02Z"), events));
        for (int i = 1; i <= 3; ++i) {
            run.store->addMessage("hall", {0, "t/" + std::to_string(i), "p" + std::to_string(i), i == 1});
        }
        run.store->addMessage("other", {0, "o/1", "x", false});
        std::string error;
        ASSERT_TRUE(run.store->commit(error)) << error;
        for (const StoredMessage& m : run.store->committedMessages()) {
            EXPECT_NE(m.key, 0u);
            keys.push_back(m.key);
        }
        ASSERT_EQ(keys.size(), 4u);
        run.store->forget({keys[1]});
        ASSERT_TRUE(run.store->commit(error)) << error;
    }
    std::string error;
    auto store = TotalsStore::Open(path(), TotalsStore::Mode::Write, error);
    EXPECT_EQ(store->sequences("hall"), (std::map<std::uint8_t, std::uint64_t>{{1, 1}, {2, 2}}));
    const auto waiting = store->waiting("hall");
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[0].key, keys[0]);
    EXPECT_EQ(waiting[0].topic, "t/1");
    EXPECT_EQ(waiting[0].payload, "p1");
    EXPECT_TRUE(waiting[0].retain);
    EXPECT_EQ(waiting[1].topic, "t/3");
    EXPECT_FALSE(waiting[1].retain);
    EXPECT_EQ(store->waiting("other").size(), 1u);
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

    // A clock set back: the reading counts in its own quarter, with what
    // the device counted since the one before; the later quarter keeps
    // nothing twice, and the time in between is not covered.
    run.read(1, Counts(count, 0), At("2026-12-15T10:05:00Z"));
    EXPECT_EQ(quarter("2026-12-15T10:00:00Z", "2026-12-15T10:15:00Z").increase[0], 90u);
    EXPECT_EQ(quarter("2026-12-15T10:00:00Z", "2026-12-15T10:15:00Z").coveredMs, 120'000);
    EXPECT_EQ(quarter("2026-12-15T10:15:00Z", "2026-12-15T10:30:00Z").increase[0], 0u);
    EXPECT_EQ(quarter("2026-12-15T10:00:00Z", "2026-12-15T10:30:00Z").increase[0], 90u);
}

// A wall clock ten years ahead, for a whole run and then jumping within
// one, deletes no quarter; the readings after it count in the quarters of
// their own time, and every period's increase stays what was counted.
TEST_F(StoreTest, AClockFarAheadDeletesNothingAndTheReadingsAfterItGoWhereTheyBelong) {
    const auto buckets = [&] {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        std::vector<std::int64_t> starts;
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "SELECT start_ms FROM bucket ORDER BY start_ms", -1, &q, nullptr);
        while (sqlite3_step(q) == SQLITE_ROW) {
            starts.push_back(sqlite3_column_int64(q, 0));
        }
        sqlite3_finalize(q);
        sqlite3_close(db);
        return starts;
    };
    std::uint32_t n = 0;
    {
        StoreRun history(path());
        history.store->setKeepDays(1);
        history.store->setCoverGap(30min);
        for (const char* t : {"00:00", "00:20", "00:40", "01:00", "01:20", "01:40", "02:00"}) {
            history.read(1, Counts(n += 10, 0), At((std::string("2026-12-15T") + t + ":00Z").c_str()));
        }
    }
    const std::vector<std::int64_t> kept = buckets();
    ASSERT_EQ(kept.size(), 9u);
    constexpr auto kTenYears = std::chrono::hours(24 * 3652);
    {
        // The whole run in 2036: its clocks agree with each other.
        StoreRun ahead(path());
        ahead.store->setKeepDays(1);
        ahead.read(1, Counts(n += 10, 0), At("2036-12-15T02:10:00Z"));
        ahead.read(1, Counts(n += 10, 0), At("2036-12-15T02:10:20Z"));
        EXPECT_EQ(ahead.store->clockDriftMs(), 0);
    }
    {
        // A run with the right clock that jumps ahead after its first round.
        StoreRun jumping(path());
        jumping.store->setKeepDays(1);
        jumping.read(1, Counts(n += 10, 0), At("2026-12-15T02:20:00Z"));
        jumping.jump = kTenYears;
        jumping.read(1, Counts(n += 10, 0), At("2026-12-15T02:20:20Z") + kTenYears);
        EXPECT_EQ(jumping.store->clockDriftMs(), std::chrono::duration_cast<std::chrono::milliseconds>(kTenYears).count());
    }
    EXPECT_TRUE(std::includes(buckets().begin(), buckets().end(), kept.begin(), kept.end())) << "nothing deleted";
    {
        // The clock is right again, then a day and more goes by.
        StoreRun right(path());
        right.store->setKeepDays(1);
        right.read(1, Counts(n += 10, 0), At("2026-12-15T02:40:00Z"));
        EXPECT_EQ(right.store->devices("hall").at(1).lastMs, Ms("2026-12-15T02:40:00Z"));
        right.read(1, Counts(n += 10, 0), At("2026-12-15T02:50:00Z"));
    }
    const auto after = buckets();
    EXPECT_TRUE(std::includes(after.begin(), after.end(), kept.begin(), kept.end())) << "nothing deleted";
    std::string error;
    auto store = TotalsStore::Open(path(), TotalsStore::Mode::Read, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->keptFromMs(), 0);
    const auto increase = [&](const char* from, const char* to) {
        const auto rows = store->increases(Ms(from), Ms(to), error);
        return rows.empty() ? std::uint64_t{0} : rows[0].increase[0];
    };
    EXPECT_EQ(increase("2026-12-15T00:00:00Z", "2026-12-15T02:00:00Z"), 50u) << "the history as it was";
    // What the readings at the wrong time counted goes to the first one at
    // the right time after them: 60 at 02:00 to 90 at 02:20, then 110 at 02:40.
    EXPECT_EQ(increase("2026-12-15T02:15:00Z", "2026-12-15T02:30:00Z"), 30u);
    EXPECT_EQ(increase("2026-12-15T02:30:00Z", "2026-12-15T02:45:00Z"), 20u);
    EXPECT_EQ(increase("2036-01-01T00:00:00Z", "2037-01-01T00:00:00Z"), 0u) << "never below zero";
    EXPECT_EQ(increase("2026-12-15T00:00:00Z", "2037-01-01T00:00:00Z"), n - 10u) << "every count once";

    // A day on, the history goes once two runs agree on the time: the first
    // run after a stop cannot vouch for the stop.
    for (const char* t : {"2026-12-16T03:00:00Z", "2026-12-16T03:05:00Z"}) {
        StoreRun later(path());
        later.store->setKeepDays(1);
        later.read(1, Counts(n += 10, 0), At(t));
    }
    EXPECT_EQ(store->keptFromMs(), Ms("2026-12-15T03:00:00Z"));
}

// A report names every device the store knew by a period's end, read in
// the period or not: one that was not has covered 0 and increases 0 (what
// it counted meanwhile goes to the period of its next reading). Periods not
// begun yet have no rows.
TEST_F(StoreTest, ADeviceNotReadInAPeriodHasARowWithNothingCovered) {
    {
        StoreRun run(path());
        run.store->setCoverGap(20min);
        std::uint32_t n = 0;
        for (const char* t : {"10:00", "10:15", "10:30", "10:45"}) {
            run.read(1, Counts(n += 5, 0), At((std::string("2026-12-15T") + t + ":00Z").c_str()));
        }
        run.read(2, Counts(100, 0), At("2026-12-15T10:10:00Z"));
        run.read(2, Counts(130, 0), At("2026-12-15T12:10:00Z"));  // nothing read at 11
        run.read(3, Counts(7, 0), At("2026-12-15T12:40:00Z"));    // new at 12:40
        StoreRun other(path(), "yard");
        other.read(1, Counts(1, 0), At("2026-12-15T10:20:00Z"));
    }
    std::string error;
    auto store = TotalsStore::Open(path(), TotalsStore::Mode::Read, error);
    ASSERT_TRUE(store) << error;
    const QTimeZone utc = QTimeZone::utc();
    const auto hours = PeriodsBetween(PeriodKind::Hour, *ParseLocalTime("2026-12-15T10:00", utc),
                                      *ParseLocalTime("2026-12-15T15:00", utc), utc);
    ASSERT_EQ(hours.size(), 6u);
    const QDateTime now = QDateTime::fromString("2026-12-15T13:30:00Z", Qt::ISODate);
    const auto rowsOf = [&](const std::string& line) {
        std::vector<std::string> out;
        for (const ReportRow& r : MakeReport(*store, hours, line, now, error)) {
            out.push_back(r.period.start.toString("HH").toStdString() + " " + r.device.line + "/" +
                          std::to_string(r.device.address) + " " + JsonLine::Decimal(r.covered, 3) + " " +
                          std::to_string(r.device.increase[0]));
        }
        EXPECT_TRUE(error.empty()) << error;
        return out;
    };
    EXPECT_EQ(rowsOf("hall"), (std::vector<std::string>{
                                  "10 hall/1 0.75 15",  // 10:00 to 10:45; the series began at 10:00
                                  "10 hall/2 0 0",      // one reading: nothing between two
                                  "11 hall/1 0 0",      // its last reading was at 10:45
                                  "11 hall/2 0 0",      // not read: a row all the same
                                  "12 hall/1 0 0",
                                  "12 hall/2 0 30",     // what it counted since 10:10
                                  "12 hall/3 0 0",      // known from 12:40 on
                                  "13 hall/1 0 0",      // the current hour: covered up to now
                                  "13 hall/2 0 0",
                                  "13 hall/3 0 0",
                              }));
    EXPECT_EQ(rowsOf("").size(), 10u + 4u) << "yard/1 too, from 10 on";
    EXPECT_EQ(rowsOf("yard").front(), "10 yard/1 0 0");
}

// Quarter-hours older than the retention go, at most once an hour, in a
// round's transaction; each series keeps the last quarter before the
// cutoff, so the first period after it is still exact, and the report
// leaves out the periods before it.
TEST_F(StoreTest, OldQuarterHoursArePrunedHourlyAndReportsAfterThemStayExact) {
    const auto buckets = [&] {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*), min(start_ms) FROM bucket", -1, &q, nullptr);
        EXPECT_EQ(sqlite3_step(q), SQLITE_ROW);
        const auto out = std::make_pair(sqlite3_column_int(q, 0), std::int64_t{sqlite3_column_int64(q, 1)});
        sqlite3_finalize(q);
        sqlite3_close(db);
        return out;
    };
    const QTimeZone utc = QTimeZone::utc();
    const QDateTime now = QDateTime::fromString("2026-12-20T00:00:00Z", Qt::ISODate);
    const auto report = [&](TotalsStore& store) {
        std::string error;
        const auto periods = PeriodsBetween(PeriodKind::Hour, *ParseLocalTime("2026-12-15T00:00", utc),
                                            *ParseLocalTime("2026-12-15T05:00", utc), utc);
        std::map<int, std::uint64_t> increases;  // by hour
        for (const ReportRow& r : MakeReport(store, periods, "hall", now, error)) {
            increases[r.period.start.time().hour()] = r.device.increase[0];
        }
        EXPECT_TRUE(error.empty()) << error;
        return increases;
    };
    StoreRun run(path());
    run.store->setKeepDays(1);
    // Every quarter from 00:00 to 06:00, one count more each time.
    std::uint32_t n = 0;
    for (QDateTime t = *ParseLocalTime("2026-12-15T00:00", utc); t <= *ParseLocalTime("2026-12-15T06:00", utc);
         t = t.addSecs(900)) {
        run.read(1, Counts(n++, 0), WallClock::time_point{} + std::chrono::milliseconds(t.toMSecsSinceEpoch()));
    }
    EXPECT_EQ(buckets().first, 25) << "younger than a day: nothing goes";
    const auto before = report(*run.store);
    ASSERT_EQ(before.size(), 6u);
    EXPECT_EQ(run.store->keptFromMs(), 0);

    // A day and 3 hours later: the quarters before 03:00 go but 02:45.
    run.read(1, Counts(n++, 0), At("2026-12-16T03:00:00Z"));
    EXPECT_EQ(buckets(), std::make_pair(1 + 13 + 1, Ms("2026-12-15T02:45:00Z")));
    EXPECT_EQ(run.store->keptFromMs(), Ms("2026-12-15T03:00:00Z"));
    // Within the hour: nothing more goes.
    run.read(1, Counts(n++, 0), At("2026-12-16T03:40:00Z"));
    EXPECT_EQ(buckets().first, 16);
    // An hour on: up to 04:00, keeping 03:45.
    run.read(1, Counts(n++, 0), At("2026-12-16T04:05:00Z"));
    EXPECT_EQ(buckets(), std::make_pair(1 + 9 + 3, Ms("2026-12-15T03:45:00Z")));

    std::string error;
    auto reader = TotalsStore::Open(path(), TotalsStore::Mode::Read, error);
    ASSERT_TRUE(reader) << error;
    const auto after = report(*reader);
    EXPECT_EQ(after, (std::map<int, std::uint64_t>{{4, before.at(4)}, {5, before.at(5)}}))
        << "only the hours from the horizon on, as exact as before";
    EXPECT_EQ(before.at(4), 4u);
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

// Readings every 5 minutes in Berlin from the evening before the clocks go
// forward (2026-03-29, 02:00 CET -> 03:00 CEST) to the night after;
// channel 1 counts 1 per reading, channel 2 counts 7.
class DstStoreTest : public StoreTest {
protected:
    void fill(const char* fromLocal, const char* toLocal) {
        StoreRun run(path());
        run.store->setCoverGap(10min);
        const QDateTime from = QDateTime::fromString(QString::fromLatin1(fromLocal), Qt::ISODate).toTimeZone(berlin);
        const QDateTime to = QDateTime::fromString(QString::fromLatin1(toLocal), Qt::ISODate);
        std::uint32_t n = 0;
        for (QDateTime t = from; t <= to; t = t.addSecs(300), ++n) {
            run.read(1, Counts(n, 0), WallClock::time_point{} + std::chrono::milliseconds(t.toMSecsSinceEpoch()));
        }
    }
    std::vector<ReportRow> report(PeriodKind kind, const char* from, const char* to,
                                  const std::vector<QTime>& shifts = {}) {
        std::string error;
        auto store = TotalsStore::Open(path(), TotalsStore::Mode::Read, error);
        EXPECT_TRUE(store) << error;
        const auto periods = PeriodsBetween(kind, *ParseLocalTime(from, berlin), *ParseLocalTime(to, berlin), berlin, shifts);
        const auto rows = MakeReport(*store, periods, "", now, error);
        EXPECT_TRUE(error.empty()) << error;
        return rows;
    }
    static std::string Span(const ReportRow& r) {
        return r.period.start.toString(Qt::ISODate).toStdString() + " " + r.period.end.toString(Qt::ISODate).toStdString();
    }
    const QTimeZone berlin{"Europe/Berlin"};
    const QDateTime now = QDateTime::fromString("2026-12-15T12:00:00Z", Qt::ISODate);
};

TEST_F(DstStoreTest, DaysAndShiftsAcrossTheClockGoingForwardAreExact) {
    fill("2026-03-28T20:00:00+01:00", "2026-03-30T02:00:00+02:00");
    const auto days = report(PeriodKind::Day, "2026-03-28", "2026-03-30");
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(Span(days[0]), "2026-03-28T00:00:00+01:00 2026-03-29T00:00:00+01:00");
    EXPECT_EQ(Span(days[1]), "2026-03-29T00:00:00+01:00 2026-03-30T00:00:00+02:00");
    EXPECT_EQ(Span(days[2]), "2026-03-30T00:00:00+02:00 2026-03-31T00:00:00+02:00");
    // 20:00 to 23:55: 47 rises after the first reading; then a 23-hour day of
    // 276 readings; then 00:00 to 02:00.
    EXPECT_EQ(days[0].device.increase[0], 47u);
    EXPECT_EQ(days[1].device.increase[0], 23u * 12u);
    EXPECT_EQ(days[1].device.increase[1], 0u);
    EXPECT_EQ(days[2].device.increase[0], 24u + 1u);
    EXPECT_DOUBLE_EQ(days[1].covered, 1.0);
    EXPECT_NEAR(days[0].covered, 4.0 / 24.0, 0.0005) << "read from 20:00 on";

    // The hour the clock skips is no period: 01:00 CET runs to 03:00 CEST.
    const auto hours = report(PeriodKind::Hour, "2026-03-29", "2026-03-29T23:00");
    ASSERT_EQ(hours.size(), 23u);
    EXPECT_EQ(Span(hours[1]), "2026-03-29T01:00:00+01:00 2026-03-29T03:00:00+02:00");
    for (const ReportRow& h : hours) {
        EXPECT_EQ(h.device.increase[0], 12u) << Span(h);
    }

    // A night shift over the change is 7 hours long.
    const auto shifts = report(PeriodKind::Shift, "2026-03-29T03:00", "2026-03-29T13:00",
                               {QTime(6, 0), QTime(14, 0), QTime(22, 0)});
    ASSERT_EQ(shifts.size(), 2u);
    EXPECT_EQ(Span(shifts[0]), "2026-03-28T22:00:00+01:00 2026-03-29T06:00:00+02:00");
    EXPECT_EQ(shifts[0].device.increase[0], 7u * 12u);
    EXPECT_EQ(Span(shifts[1]), "2026-03-29T06:00:00+02:00 2026-03-29T14:00:00+02:00");
    EXPECT_EQ(shifts[1].device.increase[0], 8u * 12u);
}

TEST_F(DstStoreTest, TheHourTheClockGoesBackComesTwice) {
    fill("2026-10-24T22:00:00+02:00", "2026-10-26T01:00:00+01:00");
    const auto days = report(PeriodKind::Day, "2026-10-25", "2026-10-25");
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(Span(days[0]), "2026-10-25T00:00:00+02:00 2026-10-26T00:00:00+01:00");
    EXPECT_EQ(days[0].device.increase[0], 25u * 12u);
    const auto hours = report(PeriodKind::Hour, "2026-10-25T01:30", "2026-10-25T03:30");
    ASSERT_EQ(hours.size(), 4u);
    EXPECT_EQ(Span(hours[1]), "2026-10-25T02:00:00+02:00 2026-10-25T02:00:00+01:00");
    EXPECT_EQ(Span(hours[2]), "2026-10-25T02:00:00+01:00 2026-10-25T03:00:00+01:00");
    for (const ReportRow& h : hours) {
        EXPECT_EQ(h.device.increase[0], 12u) << Span(h);
    }
}

// A shift that starts in the hour the clock skips starts where the clock
// lands: 02:30 on 2026-03-29 is 03:00 CEST.
TEST_F(DstStoreTest, AShiftStartingInTheSkippedHourStartsWhenTheClockLands) {
    fill("2026-03-28T20:00:00+01:00", "2026-03-30T02:00:00+02:00");
    const auto shifts = report(PeriodKind::Shift, "2026-03-29T00:00", "2026-03-29T20:00", {QTime(2, 30), QTime(14, 0)});
    ASSERT_EQ(shifts.size(), 3u);
    EXPECT_EQ(Span(shifts[0]), "2026-03-28T14:00:00+01:00 2026-03-29T03:00:00+02:00");
    EXPECT_EQ(Span(shifts[1]), "2026-03-29T03:00:00+02:00 2026-03-29T14:00:00+02:00");
    EXPECT_EQ(Span(shifts[2]), "2026-03-29T14:00:00+02:00 2026-03-30T02:30:00+02:00");
    EXPECT_EQ(shifts[1].device.increase[0], 11u * 12u);
}

// Two runs making the same new store at the same moment: the second waits
// for the first and both write.
TEST_F(StoreTest, TwoRunsMakingANewStoreAtOnceBothWrite) {
    for (int attempt = 0; attempt < 6; ++attempt) {
        const std::string file = dir.filePath(QStringLiteral("race%1.db").arg(attempt)).toStdString();
        const auto start = std::chrono::steady_clock::now() + 100ms;
        pid_t children[2] = {};
        for (pid_t& child : children) {
            child = ::fork();
            if (child == 0) {
                std::this_thread::sleep_until(start);
                std::string error;
                auto store = TotalsStore::Open(file, TotalsStore::Mode::Write, error);
                if (!store) {
                    std::fprintf(stderr, "%s\n", error.c_str());
                    ::_exit(2);
                }
                store->addMessage("hall", {0, "t", "p", false});
                ::_exit(store->commit(error) ? 0 : 3);
            }
        }
        for (const pid_t child : children) {
            int status = -1;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "attempt " << attempt;
        }
        std::string error;
        auto store = TotalsStore::Open(file, TotalsStore::Mode::Read, error);
        ASSERT_TRUE(store) << error;
        EXPECT_EQ(store->waiting("hall").size(), 2u);
    }
}

// A round the disk cannot take is not kept at all, and nothing of it is
// handed on: not its totals, not its sequence numbers, not its messages;
// the store goes on from the round before.
TEST_F(StoreTest, ARoundTheDiskCannotTakeLeavesTheStoreAsItWas) {
    lornit::test::SmallDisk disk(256 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    const std::string file = disk.path("s.db").toStdString();
    {
        StoreRun run(file);
        ReadingRecord kept = run.read(1, Counts(10, 0), At("2026-12-15T10:00:00Z"));
        ASSERT_TRUE(disk.fill());
        // The log may have room for a round or two on its last page.
        std::string error;
        std::size_t waiting = 0;
        for (int i = 1; i <= 50; ++i) {
            run.now = At("2026-12-15T10:00:00Z") + std::chrono::seconds(i);
            std::vector<LampEvent> events;
            const ReadingRecord r = run.tracker.add(1, Counts(10 + static_cast<std::uint32_t>(i), 0),
                                                    SteadyClock::time_point{} + run.now.time_since_epoch(), run.now,
                                                    events);
            run.store->add(r);
            run.store->addMessage("hall", {0, "t", std::string(3000, 'p'), false});
            if (!run.store->commit(error)) {
                break;
            }
            kept = r;
            waiting += run.store->committedMessages().size();
        }
        EXPECT_EQ(error, "no space left on the device");
        EXPECT_TRUE(run.store->committedMessages().empty());
        run.store.reset();
        disk.empty();
        std::string reopened;
        auto store = TotalsStore::Open(file, TotalsStore::Mode::Write, reopened);
        ASSERT_TRUE(store) << reopened;
        EXPECT_EQ(store->sequences("hall").at(1), kept.seq) << "the next run numbers on from the last round kept";
        EXPECT_EQ(store->devices("hall").at(1).series.lastCounts[0], kept.reading.counts[0]);
        EXPECT_EQ(store->waiting("hall").size(), waiting);
    }
}

// What a store that cannot be used is refused with: words that say what is
// wrong and what to do.
TEST_F(StoreTest, AStoreThatCannotBeUsedIsSaidInWordsToActOn) {
    const auto made = [&](const std::string& file, const char* change) {
        {
            StoreRun run(file);
            run.read(1, Counts(1, 1), At("2026-12-15T10:00:00Z"));
        }
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, change, nullptr, nullptr, nullptr), SQLITE_OK) << change;
        sqlite3_close(db);
    };
    const std::string column = dir.filePath("column.db").toStdString();
    made(column, "ALTER TABLE device DROP COLUMN count_3");
    const std::string table = dir.filePath("table.db").toStdString();
    made(table, "DROP TABLE bucket");
    struct Case {
        std::string path;
        TotalsStore::Mode mode;
        std::string says;
    };
    std::vector<Case> cases = {
        {column, TotalsStore::Mode::Write,
         "damaged, or changed by another program: its table device has no column count_3; keep the file aside and "
         "give --store a new one"},
        {column, TotalsStore::Mode::Read,
         "damaged, or changed by another program: its table device has no column count_3; keep the file aside and "
         "give --store a new one"},
        {table, TotalsStore::Mode::Write,
         "damaged, or changed by another program: it has no table bucket; keep the file aside and give --store a "
         "new one"},
    };
    // A full disk and a read-only one, on a small disk of the test's own.
    lornit::test::SmallDisk full(64 * 1024);
    lornit::test::SmallDisk readOnly(256 * 1024);
    if (full.mounted() && readOnly.mounted()) {
        ASSERT_TRUE(full.fill());
        cases.push_back({full.path("new.db").toStdString(), TotalsStore::Mode::Write,
                         "cannot keep a write-ahead log beside it: no space left on the device"});
        const std::string kept = readOnly.path("kept.db").toStdString();
        StoreRun(kept).read(1, Counts(1, 1), At("2026-12-15T10:00:00Z"));
        ASSERT_TRUE(readOnly.setReadOnly(true));
        cases.push_back({kept, TotalsStore::Mode::Write,
                         "it cannot be written (" + kept +
                             ": Read-only file system); a run that polls or reads once writes the store and, beside "
                             "it, its -wal and -shm files"});
    } else {
        std::printf("[ skipped  ] the full and the read-only disk: %s\n", full.why().c_str());
    }
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(TotalsStore::Open(c.path, c.mode, error)) << c.path;
        EXPECT_EQ(error, c.says) << c.path;
    }
}

TEST(ReportRows, CsvAndJsonCarryTheSameFields) {
    const QTimeZone berlin("Europe/Berlin");
    ReportRow row;
    row.period = {QDateTime(QDate(2026, 3, 29), QTime(0, 0), berlin), QDateTime(QDate(2026, 3, 30), QTime(0, 0), berlin)};
    row.device.line = "hall,2";
    row.device.address = 7;
    row.device.increase[0] = 276;
    row.device.increase[15] = 18'446'744'073'709'551'615u;
    row.covered = 0.99849;
    const QStringList header = QString::fromStdString(ReportCsvHeader()).trimmed().split(',');
    ASSERT_EQ(header.size(), 5 + 16);
    EXPECT_EQ(header.mid(0, 6), (QStringList{"period_start", "period_end", "line", "address", "covered", "increase_1"}));
    EXPECT_EQ(ReportCsvRow(row), "2026-03-29T00:00:00+01:00,2026-03-30T00:00:00+02:00,\"hall,2\",7,0.998,276,"
                                 "0,0,0,0,0,0,0,0,0,0,0,0,0,0,18446744073709551615\n");
    const std::string json = ReportJson(row);
    EXPECT_EQ(json, "{\"period_start\":\"2026-03-29T00:00:00+01:00\",\"period_end\":\"2026-03-30T00:00:00+02:00\","
                    "\"line\":\"hall,2\",\"address\":7,\"covered\":0.998,\"increase\":[276,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
                    "18446744073709551615]}");
}

}  // namespace
