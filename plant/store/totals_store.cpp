#include "plant/store/totals_store.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

namespace lornit::plant {

namespace {

// "LRNT": marks a database as this program's, so that --store never writes
// into another program's database named by mistake.
constexpr std::int32_t kApplicationId = 0x4C524E54;
constexpr int kSchemaVersion = 1;
// Pruning deletes rows; once an hour is enough to keep the file's size
// steady, and keeps the other rounds' transactions as small as they were.
constexpr std::int64_t kPruneEveryMs = 3600 * 1000;
// How often a run writes the time it vouches for.
constexpr std::int64_t kVouchEveryMs = 60 * 1000;

// SQLite keeps 64-bit signed integers; a total is kept as the same 64 bits
// (one beyond 2^63 would read as negative in other tools, after some 290000
// years at a million counts a second).
std::int64_t AsStored(std::uint64_t v) { return static_cast<std::int64_t>(v); }
std::uint64_t FromStored(std::int64_t v) { return static_cast<std::uint64_t>(v); }

std::string Placeholders(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += i ? ", ?" : "?";
    }
    return s;
}

// The tables, as made in a new store; `kept` and `clock` came later in
// this version and are made in an older store when a run opens it.
std::vector<std::string> TablesSql() {
    return {
        // One row per series: a device at an address of a line, from its
        // first good reading until another device answers there.
        "CREATE TABLE series ("
        " id INTEGER PRIMARY KEY,"
        " line TEXT NOT NULL,"
        " address INTEGER NOT NULL,"
        " device_id TEXT,"  // the identification it was read with; NULL until read
        " started_ms INTEGER NOT NULL)",
        // Per line and address: the current series, its last good reading's
        // time (UTC ms), counts and totals.
        "CREATE TABLE device ("
        " line TEXT NOT NULL,"
        " address INTEGER NOT NULL,"
        " series INTEGER NOT NULL REFERENCES series(id),"
        " last_ms INTEGER NOT NULL," +
            ChannelColumns("count_") + ", " + ChannelColumns("total_") + ", PRIMARY KEY (line, address)) WITHOUT ROWID",
        // The totals of a series at its last good reading in each quarter of
        // an hour, and how much of the quarter lay between readings close
        // enough.
        "CREATE TABLE bucket ("
        " series INTEGER NOT NULL REFERENCES series(id),"
        " start_ms INTEGER NOT NULL,"
        " covered_ms INTEGER NOT NULL,"
        " readings INTEGER NOT NULL," +
            ChannelColumns("total_") + ", PRIMARY KEY (series, start_ms)) WITHOUT ROWID",
        // Messages waiting for the broker (with MQTT), oldest first.
        "CREATE TABLE outbound ("
        " id INTEGER PRIMARY KEY,"
        " line TEXT NOT NULL,"
        " topic TEXT NOT NULL,"
        " payload TEXT NOT NULL,"
        " retain INTEGER NOT NULL)",
        // Every device's last sequence number, failed readings included.
        "CREATE TABLE sequence ("
        " line TEXT NOT NULL,"
        " address INTEGER NOT NULL,"
        " seq INTEGER NOT NULL,"
        " PRIMARY KEY (line, address)) WITHOUT ROWID",
        // Where pruning has reached: one row.
        "CREATE TABLE IF NOT EXISTS kept ("
        " id INTEGER PRIMARY KEY CHECK (id = 1),"
        " from_ms INTEGER NOT NULL)",
        // The time the last writing run vouched for, by a wall clock that
        // kept pace with its steady clock: retention counts from it.
        "CREATE TABLE IF NOT EXISTS clock ("
        " id INTEGER PRIMARY KEY CHECK (id = 1),"
        " trusted_ms INTEGER NOT NULL)",
    };
}

// Tables a store of an earlier build of this version may lack.
bool IsLaterTable(const std::string& name) { return name == "kept" || name == "clock"; }

std::string TableName(const std::string& sql) {
    std::string rest = sql.substr(sql.find("TABLE ") + 6);
    if (rest.rfind("IF NOT EXISTS ", 0) == 0) {
        rest = rest.substr(14);
    }
    return rest.substr(0, rest.find(' '));
}

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::int64_t MsOf(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A prepared statement, finalized when it goes.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr); }
    ~Statement() { sqlite3_finalize(s_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return s_ != nullptr; }
    // For the next use: no bindings, not stepped.
    Statement& reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
        next_ = 0;
        return *this;
    }
    Statement& bind(std::int64_t v) {
        sqlite3_bind_int64(s_, ++next_, v);
        return *this;
    }
    Statement& bindText(const std::optional<std::string>& v) {
        if (v) {
            sqlite3_bind_text(s_, ++next_, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(s_, ++next_);
        }
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
    bool run() { return step() == SQLITE_DONE; }
    std::int64_t integer(int column) const { return sqlite3_column_int64(s_, column); }
    bool isNull(int column) const { return sqlite3_column_type(s_, column) == SQLITE_NULL; }
    std::string text(int column) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, column));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, column))) : std::string();
    }
    Totals totals(int firstColumn) const {
        Totals t{};
        for (int c = 0; c < kChannels; ++c) {
            t[c] = FromStored(integer(firstColumn + c));
        }
        return t;
    }

private:
    sqlite3_stmt* s_ = nullptr;
    int next_ = 0;
};

}  // namespace

std::unique_ptr<TotalsStore> TotalsStore::Open(const std::string& path, Mode mode, std::string& error) {
    struct stat st {};
    // A store that polling cannot write is said before the line is
    // touched, and before SQLite makes its log beside it.
    const auto writable = [&](const std::string& name) {
        if (::access(name.c_str(), W_OK) == 0) {
            return true;
        }
        error = "it cannot be written (" + name + ": " + std::strerror(errno) +
                "); a run that polls or reads once writes the store and, beside it, its -wal and -shm files";
        return false;
    };
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || mode == Mode::Read) {
            error = errno == ENOENT ? "no such file" : std::strerror(errno);
            return nullptr;
        }
        if (!writable(DirectoryOf(path))) {
            return nullptr;
        }
    } else if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return nullptr;
    } else if (mode == Mode::Write) {
        for (const std::string& name : {path, path + "-wal", path + "-shm"}) {
            struct stat beside {};
            if (::stat(name.c_str(), &beside) == 0 ? !writable(name) : !writable(DirectoryOf(path))) {
                return nullptr;
            }
        }
    }
    sqlite3* db = nullptr;
    const int flags = mode == Mode::Write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<TotalsStore> store(new TotalsStore(db));
    if (rc != SQLITE_OK) {
        error = db ? store->lastError() : sqlite3_errstr(rc);
        return nullptr;
    }
    // SQLite opens a file it may not write read-only without a word.
    if (mode == Mode::Write && sqlite3_db_readonly(db, "main") == 1) {
        error = "it cannot be written (read-only)";
        return nullptr;
    }
    if (!store->prepareSchema(mode, error)) {
        return nullptr;
    }
    return store;
}

TotalsStore::~TotalsStore() { sqlite3_close(db_); }

std::string TotalsStore::lastError() const {
    // SQLite's words where they tell the operator what to do; the
    // system's where the disk said more.
    const int code = sqlite3_extended_errcode(db_);
    const int system = sqlite3_system_errno(db_);
    if ((code & 0xff) == SQLITE_FULL || system == ENOSPC) {
        return "no space left on the device";
    }
    switch (code & 0xff) {
        case SQLITE_OK:
        case SQLITE_SCHEMA:
        case SQLITE_ERROR:
            return sqlite3_errmsg(db_);
        case SQLITE_READONLY:
            return "it cannot be written (read-only)";
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return "the file is damaged (" + std::string(sqlite3_errmsg(db_)) + ")";
        case SQLITE_IOERR:
            return "the disk failed (" + std::string(system != 0 ? std::strerror(system) : sqlite3_errmsg(db_)) +
                   ")";
        default:
            return sqlite3_errmsg(db_);
    }
}

bool TotalsStore::exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = lastError();
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool TotalsStore::prepareSchema(Mode mode, std::string& error) {
    // Another writer (a single read beside a report, a second run) holds
    // the lock for one short transaction at a time.
    sqlite3_busy_timeout(db_, 5000);
    std::int64_t applicationId = 0;
    std::int64_t version = 0;
    std::int64_t tables = 0;
    const auto look = [&] {
        Statement q(db_, "SELECT (SELECT application_id FROM pragma_application_id),"
                         " (SELECT user_version FROM pragma_user_version),"
                         " (SELECT count(*) FROM sqlite_master)");
        const int rc = q.step();
        if (rc != SQLITE_ROW) {
            error = sqlite3_errcode(db_) == SQLITE_NOTADB || rc == SQLITE_NOTADB
                        ? std::string("not a lornit-read store (not an SQLite database)")
                        : lastError();
            return false;
        }
        applicationId = q.integer(0);
        version = q.integer(1);
        tables = q.integer(2);
        if (applicationId != kApplicationId && (tables > 0 || mode == Mode::Read)) {
            error = "not a lornit-read store";
            return false;
        }
        if (applicationId == kApplicationId && version > kSchemaVersion) {
            error = "made by a newer lornit-read (store version " + std::to_string(version) + ")";
            return false;
        }
        return true;
    };
    if (!look()) {
        return false;
    }
    if (mode == Mode::Read) {
        return checkColumns(error);
    }
    // The write-ahead log: a round's transaction is appended and synced
    // once; readers (reports) never wait for the writer. Changing the mode
    // of a new file takes its lock without SQLite's waiting for it: a
    // second run making the same store at the same moment waits here.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);;) {
        Statement wal(db_, "PRAGMA journal_mode=WAL");
        const int rc = wal.step();
        if (rc == SQLITE_ROW && wal.text(0) == "wal") {
            break;
        }
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        error = "cannot keep a write-ahead log beside it: " + lastError();
        return false;
    }
    // FULL: a commit that returned is on the disk, a power cut included.
    if (!exec("PRAGMA synchronous=FULL", error)) {
        return false;
    }
    // The log and its index stay beside the file when the last writer
    // closes it: a reader that may not write the directory (an operator's
    // report from the service's store) cannot make them, and SQLite opens
    // a WAL database read-only only where they are.
    int persist = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    // What a new store, or one of an earlier build, still needs.
    const auto needed = [&] {
        std::string sql;
        for (const std::string& table : TablesSql()) {
            Statement has(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
            has.bindText(TableName(table));
            if (applicationId != kApplicationId || (IsLaterTable(TableName(table)) && has.step() != SQLITE_ROW)) {
                sql += table + ";";
            }
        }
        if (applicationId != kApplicationId) {
            sql += "PRAGMA application_id=" + std::to_string(kApplicationId) +
                   ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
        }
        return sql;
    };
    if (needed().empty()) {
        return checkColumns(error);
    }
    // Looked at again under the write lock: of two runs making a new store
    // at once, the second finds it made.
    if (!exec("BEGIN IMMEDIATE", error)) {
        return false;
    }
    const std::string sql = look() ? needed() : std::string();
    if (!error.empty() || !exec((sql + "COMMIT").c_str(), error)) {
        std::string ignored;
        exec("ROLLBACK", ignored);
        return false;
    }
    return checkColumns(error);
}

bool TotalsStore::checkColumns(std::string& error) {
    // The columns of each table as this build makes them, against the
    // file's: a store another tool changed is refused at the start, not at
    // its first round.
    sqlite3* model = nullptr;
    sqlite3_open_v2(":memory:", &model, SQLITE_OPEN_READWRITE, nullptr);
    const auto columns = [](sqlite3* db, const std::string& table) {
        std::set<std::string> out;
        Statement q(db, "SELECT name FROM pragma_table_info(?)");
        q.bindText(table);
        while (q.step() == SQLITE_ROW) {
            out.insert(q.text(0));
        }
        return out;
    };
    std::string missing;
    for (const std::string& sql : TablesSql()) {
        const std::string table = TableName(sql);
        sqlite3_exec(model, sql.c_str(), nullptr, nullptr, nullptr);
        const std::set<std::string> has = columns(db_, table);
        if (has.empty() && !IsLaterTable(table)) {
            missing = "it has no table " + table;
        }
        for (const std::string& column : has.empty() ? std::set<std::string>{} : columns(model, table)) {
            if (missing.empty() && has.count(column) == 0) {
                missing = "its table " + table + " has no column " + column;
            }
        }
        if (!missing.empty()) {
            break;
        }
    }
    sqlite3_close(model);
    if (!missing.empty()) {
        error = "damaged, or changed by another program: " + missing +
                "; keep the file aside and give --store a new one";
        return false;
    }
    return true;
}

std::map<std::uint8_t, StoredDevice> TotalsStore::devices(const std::string& line) {
    std::map<std::uint8_t, StoredDevice> out;
    Statement q(db_, "SELECT d.address, d.last_ms, s.device_id, " + ChannelColumns("d.count_") + ", " +
                         ChannelColumns("d.total_") + " FROM device d JOIN series s ON s.id = d.series WHERE d.line = ?");
    q.bindText(line);
    while (q.step() == SQLITE_ROW) {
        StoredDevice& d = out[static_cast<std::uint8_t>(q.integer(0))];
        d.lastMs = q.integer(1);
        if (!q.isNull(2)) {
            d.series.id = QString::fromStdString(q.text(2));
        }
        for (int c = 0; c < kChannels; ++c) {
            d.series.lastCounts[c] = static_cast<std::uint32_t>(q.integer(3 + c));
        }
        d.series.totals = q.totals(3 + kChannels);
    }
    return out;
}

std::map<std::uint8_t, std::uint64_t> TotalsStore::sequences(const std::string& line) {
    std::map<std::uint8_t, std::uint64_t> out;
    Statement q(db_, "SELECT address, seq FROM sequence WHERE line = ?");
    q.bindText(line);
    while (q.step() == SQLITE_ROW) {
        out[static_cast<std::uint8_t>(q.integer(0))] = static_cast<std::uint64_t>(q.integer(1));
    }
    return out;
}

std::vector<StoredMessage> TotalsStore::waiting(const std::string& line) {
    std::vector<StoredMessage> out;
    Statement q(db_, "SELECT id, topic, payload, retain FROM outbound WHERE line = ? ORDER BY id");
    q.bindText(line);
    while (q.step() == SQLITE_ROW) {
        out.push_back({static_cast<std::uint64_t>(q.integer(0)), q.text(1), q.text(2), q.integer(3) != 0});
    }
    return out;
}

void TotalsStore::addMessage(const std::string& line, StoredMessage message) {
    messages_.emplace_back(line, std::move(message));
}

void TotalsStore::forget(const std::vector<std::uint64_t>& keys) {
    forgotten_.insert(forgotten_.end(), keys.begin(), keys.end());
}

void TotalsStore::add(const ReadingRecord& r) {
    sequences_[{r.line.name, r.address}] = r.seq;
    if (!r.good() || !r.totals) {
        return;
    }
    Pending p;
    p.line = r.line.name;
    p.address = r.address;
    p.start = r.series;
    if (r.reading.idRead) {
        p.id = r.reading.id;
    }
    p.atMs = std::chrono::duration_cast<std::chrono::milliseconds>(r.at.time_since_epoch()).count();
    p.counts = r.seriesCounts;
    p.totals = *r.totals;
    round_.push_back(std::move(p));
}

bool TotalsStore::commit(std::string& error) {
    committed_.clear();
    if (round_.empty() && sequences_.empty() && messages_.empty() && forgotten_.empty()) {
        return true;
    }
    if (!currentLoaded_) {
        Statement q(db_, "SELECT d.line, d.address, d.series, d.last_ms, " + ChannelColumns("d.total_") +
                             ", (SELECT max(b.start_ms) FROM bucket b WHERE b.series = d.series) FROM device d");
        while (q.step() == SQLITE_ROW) {
            current_[{q.text(0), static_cast<std::uint8_t>(q.integer(1))}] = {q.integer(2), q.integer(3), q.totals(4),
                                                                              q.integer(4 + kChannels)};
        }
        // What the run before this one vouched for; a store of an earlier
        // build has only its newest reading to go by.
        Statement trusted(db_, "SELECT trusted_ms FROM clock WHERE id = 1 UNION ALL"
                               " SELECT max(last_ms) FROM device WHERE NOT EXISTS (SELECT 1 FROM clock)");
        if (trusted.step() == SQLITE_ROW && !trusted.isNull(0)) {
            earlierRunMs_ = trusted.integer(0);
        }
        currentLoaded_ = true;
    }
    const std::int64_t trustedNow = trustedNowMs();
    if (!exec("BEGIN IMMEDIATE", error)) {
        return false;
    }
    // Retention goes by the time this run and the one before can vouch
    // for, never by a reading's time alone: a clock far ahead deletes
    // nothing.
    std::optional<std::int64_t> pruneAt;
    if (keepMs_ > 0 && !round_.empty() && (!prunedAtMs_ || trustedNow - *prunedAtMs_ >= kPruneEveryMs)) {
        pruneAt = trustedNow;
    }
    const auto before = current_;
    if (!writeRound(error) || (pruneAt && !prune(BucketOf(*pruneAt - keepMs_), error)) || !exec("COMMIT", error)) {
        std::string ignored;
        exec("ROLLBACK", ignored);
        current_ = before;
        vouched_ = false;
        return false;
    }
    if (pruneAt) {
        prunedAtMs_ = pruneAt;
    }
    if (vouched_) {
        vouchedWrittenMs_ = vouchedMs_;
        vouched_ = false;
    }
    round_.clear();
    sequences_.clear();
    forgotten_.clear();
    for (auto& [line, m] : messages_) {
        committed_.push_back(std::move(m));
    }
    messages_.clear();
    return true;
}

std::int64_t TotalsStore::trustedNowMs() {
    const auto [wall, steady] = clocks_ ? clocks_() : std::pair{WallClock::now(), SteadyClock::now()};
    const std::int64_t wallMs = MsOf(wall.time_since_epoch());
    if (!runStart_) {
        runStart_.emplace(wallMs, steady);
    }
    // The run's own clock, no further than its start plus the steady time
    // since (a jump ahead counts for nothing, one back for itself), and no
    // further than the run before this one vouched for plus that time.
    const std::int64_t elapsed = MsOf(steady - runStart_->second);
    driftMs_ = wallMs - (runStart_->first + elapsed);
    vouchedMs_ = std::min(wallMs, runStart_->first + elapsed);
    return earlierRunMs_ ? std::min(vouchedMs_, *earlierRunMs_ + elapsed) : vouchedMs_;
}

bool TotalsStore::writeRound(std::string& error) {
    Statement newSeries(db_, "INSERT INTO series (line, address, device_id, started_ms) VALUES (?, ?, ?, ?)");
    Statement named(db_, "UPDATE series SET device_id = ? WHERE id = ?");
    Statement device(db_, "INSERT OR REPLACE INTO device (line, address, series, last_ms, " + ChannelColumns("count_") +
                              ", " + ChannelColumns("total_") + ") VALUES (" + Placeholders(4 + 2 * kChannels) + ")");
    std::string totalsSet;
    for (int c = 1; c <= kChannels; ++c) {
        totalsSet += ", total_" + std::to_string(c) + " = excluded.total_" + std::to_string(c);
    }
    const std::string bucketInsert = "INSERT INTO bucket (series, start_ms, covered_ms, readings, " +
                                     ChannelColumns("total_") + ") VALUES (" + Placeholders(4 + kChannels) +
                                     ") ON CONFLICT (series, start_ms) DO UPDATE SET covered_ms = covered_ms + "
                                     "excluded.covered_ms, readings = readings + excluded.readings";
    // A reading's own quarter takes its totals; a quarter the time before
    // it reaches into only gains covered time (its totals, when it is new,
    // are those of the reading before).
    Statement reading(db_, bucketInsert + totalsSet);
    Statement cover(db_, bucketInsert);
    std::string laterSet;
    for (int c = 1; c <= kChannels; ++c) {
        laterSet += std::string(c > 1 ? ", " : "") + "total_" + std::to_string(c) + " = ?";
    }
    Statement later(db_, "UPDATE bucket SET " + laterSet + " WHERE series = ? AND start_ms > ?");
    if (!newSeries.ok() || !named.ok() || !device.ok() || !reading.ok() || !cover.ok() || !later.ok()) {
        error = lastError();
        return false;
    }
    const auto fail = [&] {
        error = lastError();
        return false;
    };
    for (const Pending& p : round_) {
        const std::pair<std::string, std::uint8_t> key{p.line, p.address};
        auto it = current_.find(key);
        const bool fresh = p.start != SeriesStart::Continued || it == current_.end();
        const std::optional<std::string> id = p.id ? std::optional(p.id->toStdString()) : std::nullopt;
        if (fresh) {
            newSeries.reset().bindText(p.line).bind(p.address).bindText(id).bind(p.atMs);
            if (!newSeries.run()) {
                return fail();
            }
            it = current_.insert_or_assign(key, Current{sqlite3_last_insert_rowid(db_), p.atMs, Totals{}, BucketOf(p.atMs)}).first;
        } else if (id) {
            named.reset().bindText(id).bind(it->second.series);
            if (!named.run()) {
                return fail();
            }
        }
        Current& cur = it->second;
        // A reading counts in the quarter of its own time. After a clock
        // that was ahead (or is set back) the time since the reading before
        // is not known and counts as not covered.
        const std::int64_t at = p.atMs;
        const std::int64_t from = fresh ? at : cur.lastMs;
        const bool covered = !fresh && at >= from && at - from <= coverGapMs_;
        const std::int64_t last = BucketOf(at);
        for (std::int64_t b = BucketOf(from); covered && b < last; b += kBucketMs) {
            cover.reset().bind(cur.series).bind(b).bind(std::min(b + kBucketMs, at) - std::max(b, from)).bind(0);
            for (const std::uint64_t t : cur.totals) {
                cover.bind(AsStored(t));
            }
            if (!cover.run()) {
                return fail();
            }
        }
        reading.reset().bind(cur.series).bind(last).bind(covered ? at - std::max(last, from) : 0).bind(1);
        for (const std::uint64_t t : p.totals) {
            reading.bind(AsStored(t));
        }
        if (!reading.run()) {
            return fail();
        }
        // Quarters a clock once ahead wrote after this one take its totals:
        // along a series the totals never fall, so each period's increase
        // stays what was counted, and what went to the later quarters
        // comes to this one.
        if (!fresh && last < cur.newestBucketMs) {
            later.reset();
            for (const std::uint64_t t : p.totals) {
                later.bind(AsStored(t));
            }
            if (!later.bind(cur.series).bind(last).run()) {
                return fail();
            }
        }
        cur.newestBucketMs = fresh ? last : std::max(cur.newestBucketMs, last);
        device.reset().bindText(p.line).bind(p.address).bind(cur.series).bind(at);
        for (const std::uint32_t c : p.counts) {
            device.bind(c);
        }
        for (const std::uint64_t t : p.totals) {
            device.bind(AsStored(t));
        }
        if (!device.run()) {
            return fail();
        }
        cur.lastMs = at;
        cur.totals = p.totals;
    }
    // A minute late is nothing to retention, and spares most rounds a page.
    if (!vouchedWrittenMs_ || std::abs(vouchedMs_ - *vouchedWrittenMs_) >= kVouchEveryMs) {
        Statement vouched(db_, "INSERT INTO clock (id, trusted_ms) VALUES (1, ?) ON CONFLICT (id) DO UPDATE SET"
                               " trusted_ms = excluded.trusted_ms");
        if (!vouched.bind(vouchedMs_).run()) {
            return fail();
        }
        vouched_ = true;
    }
    Statement sequence(db_, "INSERT OR REPLACE INTO sequence (line, address, seq) VALUES (?, ?, ?)");
    for (const auto& [key, seq] : sequences_) {
        sequence.reset().bindText(key.first).bind(key.second).bind(static_cast<std::int64_t>(seq));
        if (!sequence.run()) {
            return fail();
        }
    }
    Statement gone(db_, "DELETE FROM outbound WHERE id = ?");
    for (const std::uint64_t key : forgotten_) {
        gone.reset().bind(static_cast<std::int64_t>(key));
        if (!gone.run()) {
            return fail();
        }
    }
    Statement keep(db_, "INSERT INTO outbound (line, topic, payload, retain) VALUES (?, ?, ?, ?)");
    for (auto& [line, m] : messages_) {
        keep.reset().bindText(line).bindText(m.topic).bindText(m.payload).bind(m.retain ? 1 : 0);
        if (!keep.run()) {
            return fail();
        }
        m.key = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db_));
    }
    return true;
}

bool TotalsStore::prune(std::int64_t cutoffMs, std::string& error) {
    // Per series, along its key: every quarter before the cutoff but the
    // last one, whose totals are the base of the first period after it.
    Statement series(db_, "SELECT id FROM series");
    Statement gone(db_, "DELETE FROM bucket WHERE series = ?1 AND start_ms < (SELECT max(start_ms) FROM bucket"
                        " WHERE series = ?1 AND start_ms < ?2)");
    Statement kept(db_, "INSERT INTO kept (id, from_ms) VALUES (1, ?) ON CONFLICT (id) DO UPDATE SET"
                        " from_ms = max(from_ms, excluded.from_ms)");
    if (!series.ok() || !gone.ok() || !kept.ok()) {
        error = lastError();
        return false;
    }
    int deleted = 0;
    int rc = SQLITE_ROW;
    while ((rc = series.step()) == SQLITE_ROW) {
        gone.reset().bind(series.integer(0)).bind(cutoffMs);
        if (!gone.run()) {
            error = lastError();
            return false;
        }
        deleted += sqlite3_changes(db_);
    }
    if (rc != SQLITE_DONE) {
        error = lastError();
        return false;
    }
    // Only what was deleted moves the horizon: a store younger than the
    // retention reports all its periods.
    if (deleted > 0 && !kept.bind(cutoffMs).run()) {
        error = lastError();
        return false;
    }
    return true;
}

std::vector<KnownDevice> TotalsStore::knownDevices(std::string& error) {
    std::vector<KnownDevice> out;
    Statement q(db_, "SELECT line, address, min(started_ms) FROM series GROUP BY line, address ORDER BY line, address");
    if (!q.ok()) {
        error = lastError();
        return out;
    }
    int rc = SQLITE_ROW;
    while ((rc = q.step()) == SQLITE_ROW) {
        out.push_back({q.text(0), static_cast<int>(q.integer(1)), q.integer(2)});
    }
    if (rc != SQLITE_DONE) {
        error = lastError();
    }
    return out;
}

std::int64_t TotalsStore::keptFromMs() {
    // A store an earlier build made has no such table until a run writes it:
    // nothing was pruned.
    Statement q(db_, "SELECT from_ms FROM kept WHERE id = 1");
    return q.ok() && q.step() == SQLITE_ROW ? q.integer(0) : 0;
}

std::vector<DeviceIncrease> TotalsStore::increases(std::int64_t fromMs, std::int64_t toMs, std::string& error) {
    std::vector<DeviceIncrease> out;
    Statement spans(db_, "SELECT s.line, s.address, b.series, sum(b.covered_ms) FROM bucket b"
                         " JOIN series s ON s.id = b.series WHERE b.start_ms >= ? AND b.start_ms < ?"
                         " GROUP BY b.series ORDER BY s.line, s.address, b.series");
    const std::string at = "SELECT " + ChannelColumns("total_") +
                           " FROM bucket WHERE series = ? AND start_ms < ? ORDER BY start_ms DESC LIMIT 1";
    if (!spans.ok()) {
        error = lastError();
        return out;
    }
    spans.bind(fromMs).bind(toMs);
    int rc = SQLITE_ROW;
    while ((rc = spans.step()) == SQLITE_ROW) {
        const std::string line = spans.text(0);
        const int address = static_cast<int>(spans.integer(1));
        const std::int64_t series = spans.integer(2);
        if (out.empty() || out.back().line != line || out.back().address != address) {
            out.push_back({line, address, {}, 0});
        }
        DeviceIncrease& d = out.back();
        d.coveredMs += spans.integer(3);
        Statement end(db_, at);
        end.bind(series).bind(toMs);
        Statement base(db_, at);
        base.bind(series).bind(fromMs);
        if (end.step() != SQLITE_ROW) {
            continue;
        }
        const Totals e = end.totals(0);
        const Totals b = base.step() == SQLITE_ROW ? base.totals(0) : Totals{};
        for (int c = 0; c < kChannels; ++c) {
            d.increase[c] += e[c] - b[c];
        }
    }
    if (rc != SQLITE_DONE) {
        error = lastError();
    }
    return out;
}

std::vector<StoredQuarter> TotalsStore::quarters(const std::string& line, const QuarterFrom& from, std::string& error) {
    std::vector<StoredQuarter> out;
    // One read transaction: the series and their quarters as one commit
    // left them.
    if (!exec("BEGIN", error)) {
        return out;
    }
    Statement series(db_, "SELECT s.id, s.address, s.started_ms, s.device_id, d.last_ms FROM series s"
                          " LEFT JOIN device d ON d.series = s.id WHERE s.line = ? ORDER BY s.address, s.started_ms");
    Statement rows(db_, "SELECT start_ms, covered_ms, readings, " + ChannelColumns("total_") +
                            " FROM bucket WHERE series = ? AND start_ms >= ? ORDER BY start_ms");
    const auto fail = [&] {
        error = lastError();
        std::string ignored;
        exec("ROLLBACK", ignored);
        out.clear();
        return out;
    };
    if (!series.ok() || !rows.ok()) {
        return fail();
    }
    series.bindText(line);
    int rc = SQLITE_ROW;
    while ((rc = series.step()) == SQLITE_ROW) {
        StoredQuarter q;
        q.address = static_cast<int>(series.integer(1));
        q.seriesStartMs = series.integer(2);
        if (!series.isNull(3)) {
            q.deviceId = series.text(3);
        }
        const std::int64_t lastMs = series.isNull(4) ? -1 : series.integer(4);
        rows.reset().bind(series.integer(0)).bind(from(q.address, q.seriesStartMs, lastMs));
        int r = SQLITE_ROW;
        while ((r = rows.step()) == SQLITE_ROW) {
            q.startMs = rows.integer(0);
            q.coveredMs = rows.integer(1);
            q.readings = rows.integer(2);
            q.totals = rows.totals(3);
            out.push_back(q);
        }
        if (r != SQLITE_DONE) {
            return fail();
        }
    }
    if (rc != SQLITE_DONE) {
        return fail();
    }
    std::string ignored;
    exec("COMMIT", ignored);
    return out;
}

std::int64_t BucketOf(std::int64_t ms) {
    const std::int64_t q = ms / kBucketMs;
    return (ms % kBucketMs < 0 ? q - 1 : q) * kBucketMs;
}

std::string ChannelColumns(const char* prefix) {
    std::string s;
    for (int c = 1; c <= kChannels; ++c) {
        s += std::string(c > 1 ? ", " : "") + prefix + std::to_string(c);
    }
    return s;
}

}  // namespace lornit::plant
