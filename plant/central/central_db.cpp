#include "plant/central/central_db.h"

#include "plant/publish/mqtt_config.h"

#include <libpq-fe.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lornit::plant {

namespace {

// Taken around the schema's creation and migration, so that lines and
// gateways starting at once against a new database do not race.
constexpr std::int64_t kSchemaLock = 0x4C524E54;  // "LRNT", as the store's application id
// A catch-up goes in transactions of this many quarters, so that the
// centre sees it progress and a pass stays short.
constexpr std::size_t kRowsPerTransaction = 1000;
// At most one pass in this time while the rounds go on: a line of 32
// devices then writes some 32 rows every 5 s, whatever its round time.
constexpr std::chrono::seconds kPassEvery{5};

std::string OneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// A result, cleared when it goes.
class Result {
public:
    explicit Result(PGresult* r) : r_(r) {}
    ~Result() { PQclear(r_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    bool ok() const {
        const ExecStatusType s = PQresultStatus(r_);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }
    int rows() const { return PQntuples(r_); }
    std::string text(int row, int column) const { return PQgetvalue(r_, row, column); }
    bool isNull(int row, int column) const { return PQgetisnull(r_, row, column) != 0; }
    std::int64_t integer(int row, int column) const { return std::stoll(PQgetvalue(r_, row, column)); }

private:
    PGresult* r_;
};

Result Exec(pg_conn* conn, const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const std::string& p : params) {
        values.push_back(p.c_str());
    }
    return Result(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0));
}

std::string ErrorOf(pg_conn* conn) { return OneLine(PQerrorMessage(conn)); }

// The tables of schema version 1.
std::vector<std::string> SchemaSql() {
    std::string totals;
    for (int c = 1; c <= kChannels; ++c) {
        totals += " total_" + std::to_string(c) + " bigint NOT NULL,";
    }
    return {
        // A series: a device at an address of a line from its first good
        // reading on, named by its start, as every gateway's store has it.
        "CREATE TABLE lornit_series ("
        " line text NOT NULL,"
        " address integer NOT NULL,"
        " series_started_ms bigint NOT NULL,"
        " device_id text,"
        " gateway text NOT NULL,"
        " PRIMARY KEY (line, address, series_started_ms))",
        // A series' totals at its last good reading in a quarter of an hour
        // (UTC), as the store's `bucket` row.
        "CREATE TABLE lornit_quarter ("
        " line text NOT NULL,"
        " address integer NOT NULL,"
        " series_started_ms bigint NOT NULL,"
        " quarter_ms bigint NOT NULL,"
        " covered_ms bigint NOT NULL,"
        " readings bigint NOT NULL," +
            totals +
            " written_at timestamptz NOT NULL DEFAULT now(),"
            " PRIMARY KEY (line, address, series_started_ms, quarter_ms),"
            " FOREIGN KEY (line, address, series_started_ms) REFERENCES lornit_series)",
        // Reports read a span of quarters across every series.
        "CREATE INDEX lornit_quarter_time ON lornit_quarter (quarter_ms)",
    };
}

std::string HostName() {
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string("unknown");
}

}  // namespace

std::optional<CentralParams> CentralConnection(const CentralConfig& config, std::string& error, std::string& warning) {
    const std::string& url = config.url;
    if (url.rfind("postgresql://", 0) != 0 && url.rfind("postgres://", 0) != 0) {
        error = "--central: " + url + " is not a PostgreSQL URL (postgresql://[user@]host[:port]/database)";
        return std::nullopt;
    }
    char* why = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &why);
    if (!options) {
        error = "--central: " + url + " is not a PostgreSQL URL: " + (why ? OneLine(why) : std::string("out of memory"));
        PQfreemem(why);
        return std::nullopt;
    }
    bool password = false;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (std::string(o->keyword) == "password" && o->val && *o->val) {
            password = true;
        }
    }
    PQconninfoFree(options);
    if (password) {
        error = "--central: no password in the URL (it would show in ps and in the journal); put it in a file "
                "given with --central-credentials, or in libpq's PGPASSWORD or ~/.pgpass (PGPASSFILE)";
        return std::nullopt;
    }
    CentralParams params{{"dbname", url}};
    if (!config.credentialsFile.empty()) {
        std::string why2;
        const auto credentials = ReadCredentialsFile(config.credentialsFile, why2, warning);
        if (!credentials) {
            error = "--central-credentials: " + why2;
            return std::nullopt;
        }
        params.emplace_back("user", credentials->username);
        params.emplace_back("password", credentials->password);
    }
    if (!config.caFile.empty()) {
        std::string why2;
        // Read through the one reader of given files, so that what libpq
        // opens is a readable regular file.
        if (!ReadCaFile(config.caFile, why2)) {
            error = "--central-ca: " + why2;
            return std::nullopt;
        }
        params.emplace_back("sslmode", "verify-full");
        params.emplace_back("sslrootcert", config.caFile);
    }
    // A server that vanished is noticed within some 30 s, and no statement
    // holds the copy for long.
    params.emplace_back("connect_timeout", "5");
    params.emplace_back("keepalives", "1");
    params.emplace_back("keepalives_idle", "10");
    params.emplace_back("keepalives_interval", "5");
    params.emplace_back("keepalives_count", "3");
    params.emplace_back("tcp_user_timeout", "30000");
    params.emplace_back("options", "-c statement_timeout=60000");
    params.emplace_back("application_name", "lornit-read");
    return params;
}

std::unique_ptr<CentralDb> CentralDb::Connect(const CentralParams& params, std::string& error, Failure& failure) {
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [k, v] : params) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    pg_conn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
    if (!conn) {
        error = "out of memory";
        failure = Failure::Unreachable;
        return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        error = ErrorOf(conn);
        // What only the operator can mend is refused; what may mend itself
        // (the server down, the network away) is tried again.
        const bool refused = error.find("authentication") != std::string::npos ||
                             error.find("password") != std::string::npos ||
                             error.find("does not exist") != std::string::npos ||
                             error.find("certificate") != std::string::npos ||
                             error.find("SSL") != std::string::npos || error.find("pg_hba") != std::string::npos;
        failure = refused ? Failure::Refused : Failure::Unreachable;
        PQfinish(conn);
        return nullptr;
    }
    std::unique_ptr<CentralDb> db(new CentralDb(conn));
    if (!db->prepareSchema(error, failure)) {
        return nullptr;
    }
    failure = Failure::None;
    return db;
}

std::unique_ptr<TotalsSource> CentralDb::ForReport(const CentralConfig& config, std::string& error) {
    std::string warning;
    const auto params = CentralConnection(config, error, warning);
    if (!params) {
        return nullptr;
    }
    CentralDb::Failure failure = CentralDb::Failure::None;
    auto db = Connect(*params, error, failure);
    if (!db) {
        error = "--central: " + error;
    }
    return db;
}

CentralDb::~CentralDb() { PQfinish(conn_); }

bool CentralDb::ok() const { return PQstatus(conn_) == CONNECTION_OK; }

bool CentralDb::prepareSchema(std::string& error, Failure& failure) {
    failure = Failure::Unreachable;
    // A schema already made is only read: a report's user, or a gateway's
    // that may not create tables, needs no more.
    const auto current = [&](int& version) {
        const Result made = Exec(conn_, "SELECT to_regclass('lornit_schema') IS NOT NULL");
        if (!made.ok() || made.rows() != 1) {
            return false;
        }
        version = 0;
        if (made.text(0, 0) == "t") {
            const Result v = Exec(conn_, "SELECT version FROM lornit_schema WHERE id = 1");
            if (!v.ok()) {
                return false;
            }
            version = v.rows() ? static_cast<int>(v.integer(0, 0)) : 0;
        }
        return true;
    };
    const auto newer = [&](int have) {
        if (have <= kCentralSchemaVersion) {
            return false;
        }
        failure = Failure::Refused;
        error = "the central database has schema version " + std::to_string(have) +
                ", made by a newer lornit-read; this one knows version " + std::to_string(kCentralSchemaVersion) +
                " and writes nothing to it";
        return true;
    };
    int have = 0;
    if (!current(have)) {
        error = ErrorOf(conn_);
        return false;
    }
    if (newer(have)) {
        return false;
    }
    if (have == kCentralSchemaVersion) {
        return true;
    }
    // Making or migrating it: under a lock held across the transaction, so
    // that lines and gateways starting at once do it once; the transaction
    // begun after the lock sees what another one made meanwhile.
    const std::string lock = std::to_string(kSchemaLock);
    if (!Exec(conn_, "SELECT pg_advisory_lock(" + lock + ")").ok()) {
        error = ErrorOf(conn_);
        return false;
    }
    const auto done = [&](bool ok) {
        if (!ok) {
            if (error.empty()) {
                error = ErrorOf(conn_);
            }
            Exec(conn_, "ROLLBACK");
        }
        Exec(conn_, "SELECT pg_advisory_unlock(" + lock + ")");
        return ok;
    };
    error.clear();
    if (!Exec(conn_, "BEGIN").ok() || !current(have)) {
        return done(false);
    }
    if (newer(have)) {
        return done(false);
    }
    if (have == 0) {
        std::vector<std::string> sql{"CREATE TABLE IF NOT EXISTS lornit_schema (id integer PRIMARY KEY"
                                     " CHECK (id = 1), version integer NOT NULL)"};
        const std::vector<std::string> tables = SchemaSql();
        sql.insert(sql.end(), tables.begin(), tables.end());
        for (const std::string& statement : sql) {
            if (!Exec(conn_, statement).ok()) {
                failure = Failure::Refused;  // a user that may not make tables, a table of another program
                return done(false);
            }
        }
        if (!Exec(conn_, "INSERT INTO lornit_schema (id, version) VALUES (1, $1)",
                  {std::to_string(kCentralSchemaVersion)})
                 .ok()) {
            return done(false);
        }
    }
    // Later versions migrate here, one step at a time, under the same lock.
    return done(Exec(conn_, "COMMIT").ok());
}

std::map<std::pair<int, std::int64_t>, std::int64_t> CentralDb::newest(const std::string& line, std::string& error) {
    std::map<std::pair<int, std::int64_t>, std::int64_t> out;
    const Result r = Exec(conn_,
                          "SELECT address, series_started_ms, max(quarter_ms) FROM lornit_quarter WHERE line = $1"
                          " GROUP BY address, series_started_ms",
                          {line});
    if (!r.ok()) {
        error = ErrorOf(conn_);
        return out;
    }
    for (int i = 0; i < r.rows(); ++i) {
        out[{static_cast<int>(r.integer(i, 0)), r.integer(i, 1)}] = r.integer(i, 2);
    }
    return out;
}

bool CentralDb::write(const std::string& line, const std::string& gateway, const std::vector<StoredQuarter>& quarters,
                      std::string& error) {
    std::string placeholders;
    std::string updates;
    for (int c = 1; c <= kChannels; ++c) {
        placeholders += ", $" + std::to_string(6 + c);
        updates += ", total_" + std::to_string(c) + " = excluded.total_" + std::to_string(c);
    }
    // A row written twice is one row; a late writer (a process killed
    // while its transaction was on its way) never takes a row back.
    const std::string quarterSql =
        "INSERT INTO lornit_quarter (line, address, series_started_ms, quarter_ms, covered_ms, readings, " +
        ChannelColumns("total_") + ") VALUES ($1, $2, $3, $4, $5, $6" + placeholders +
        ") ON CONFLICT (line, address, series_started_ms, quarter_ms) DO UPDATE SET covered_ms = excluded.covered_ms,"
        " readings = excluded.readings" +
        updates +
        ", written_at = now() WHERE lornit_quarter.readings <= excluded.readings"
        " AND lornit_quarter.covered_ms <= excluded.covered_ms";
    const std::string seriesSql =
        "INSERT INTO lornit_series (line, address, series_started_ms, device_id, gateway) VALUES ($1, $2, $3, $4, $5)"
        " ON CONFLICT (line, address, series_started_ms) DO UPDATE SET"
        " device_id = coalesce(excluded.device_id, lornit_series.device_id), gateway = excluded.gateway";
    const auto fail = [&] {
        error = ErrorOf(conn_);
        Exec(conn_, "ROLLBACK");
        return false;
    };
    if (!Exec(conn_, "BEGIN").ok()) {
        return fail();
    }
    std::optional<std::pair<int, std::int64_t>> series;
    for (const StoredQuarter& q : quarters) {
        const std::string address = std::to_string(q.address);
        const std::string started = std::to_string(q.seriesStartMs);
        if (series != std::pair(q.address, q.seriesStartMs)) {
            series = std::pair(q.address, q.seriesStartMs);
            std::vector<const char*> values{line.c_str(), address.c_str(), started.c_str(),
                                            q.deviceId ? q.deviceId->c_str() : nullptr, gateway.c_str()};
            const Result r(PQexecParams(conn_, seriesSql.c_str(), 5, nullptr, values.data(), nullptr, nullptr, 0));
            if (!r.ok()) {
                return fail();
            }
        }
        std::vector<std::string> params{line, address, started, std::to_string(q.startMs), std::to_string(q.coveredMs),
                                        std::to_string(q.readings)};
        for (const std::uint64_t t : q.totals) {
            params.push_back(std::to_string(static_cast<std::int64_t>(t)));  // the same 64 bits, as the store
        }
        if (!Exec(conn_, quarterSql, params).ok()) {
            return fail();
        }
    }
    if (!Exec(conn_, "COMMIT").ok()) {
        return fail();
    }
    return true;
}

std::vector<DeviceIncrease> CentralDb::increases(std::int64_t fromMs, std::int64_t toMs, std::string& error) {
    std::vector<DeviceIncrease> out;
    // As the store reckons it: per series, its totals at its last quarter
    // before the end minus those at its last quarter before the start.
    const std::string at = "SELECT " + ChannelColumns("total_") +
                           " FROM lornit_quarter q WHERE q.line = s.line AND q.address = s.address"
                           " AND q.series_started_ms = s.series_started_ms AND q.quarter_ms < ";
    const Result r = Exec(conn_,
                          "SELECT s.line, s.address, s.covered, " + ChannelColumns("e.total_") + ", " + ChannelColumns("b.total_") +
                              " FROM (SELECT line, address, series_started_ms, sum(covered_ms) AS covered"
                              " FROM lornit_quarter WHERE quarter_ms >= $1 AND quarter_ms < $2"
                              " GROUP BY line, address, series_started_ms) s"
                              " JOIN LATERAL (" + at + "$2 ORDER BY q.quarter_ms DESC LIMIT 1) e ON true"
                              " LEFT JOIN LATERAL (" + at + "$1 ORDER BY q.quarter_ms DESC LIMIT 1) b ON true"
                              " ORDER BY s.line COLLATE \"C\", s.address, s.series_started_ms",
                          {std::to_string(fromMs), std::to_string(toMs)});
    if (!r.ok()) {
        error = ErrorOf(conn_);
        return out;
    }
    for (int i = 0; i < r.rows(); ++i) {
        const std::string line = r.text(i, 0);
        const int address = static_cast<int>(r.integer(i, 1));
        if (out.empty() || out.back().line != line || out.back().address != address) {
            out.push_back({line, address, {}, 0});
        }
        DeviceIncrease& d = out.back();
        d.coveredMs += r.integer(i, 2);
        for (int c = 0; c < kChannels; ++c) {
            const auto e = static_cast<std::uint64_t>(r.integer(i, 3 + c));
            const auto b = r.isNull(i, 3 + kChannels + c) ? 0 : static_cast<std::uint64_t>(r.integer(i, 3 + kChannels + c));
            d.increase[c] += e - b;
        }
    }
    return out;
}

std::vector<KnownDevice> CentralDb::knownDevices(std::string& error) {
    std::vector<KnownDevice> out;
    const Result r = Exec(conn_, "SELECT line, address, min(series_started_ms) FROM lornit_series GROUP BY line, address"
                                 " ORDER BY line COLLATE \"C\", address");
    if (!r.ok()) {
        error = ErrorOf(conn_);
        return out;
    }
    for (int i = 0; i < r.rows(); ++i) {
        out.push_back({r.text(i, 0), static_cast<int>(r.integer(i, 1)), r.integer(i, 2)});
    }
    return out;
}

// The copy's thread. It owns its own read-only connection to the store and
// the connection to the centre; the polling thread only wakes it.
struct CentralCopy::Impl {
    using Key = std::pair<int, std::int64_t>;  // a series of the line: address, start

    CentralParams params;
    std::string line;
    std::string gateway = HostName();
    Say say;
    std::string storePath;
    std::unique_ptr<TotalsStore> store;
    std::unique_ptr<CentralDb> db;

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::uint64_t commits = 0;  // rounds committed so far
    std::optional<SteadyClock::time_point> oldest;  // the first round not copied yet
    CentralState shown;

    // Where each series' copy stands: the newest quarter the centre has
    // (re-sent until it closes), and the rows sent since.
    std::map<Key, std::int64_t> newest;
    std::map<std::pair<Key, std::int64_t>, StoredQuarter> sent;
    SteadyClock::time_point nextTry{};
    std::chrono::seconds backoff{1};
    bool away = false;         // said that the centre is away
    std::string refusedSaid;   // the refusal said last
    std::uint64_t caughtUp = 0;  // rows written since the centre came back
    bool catchingUp = false;
    SteadyClock::time_point backAt{};
    std::thread thread;

    void connect() {
        const auto now = SteadyClock::now();
        if (now < nextTry) {
            return;
        }
        std::string error;
        CentralDb::Failure failure = CentralDb::Failure::None;
        db = CentralDb::Connect(params, error, failure);
        if (db) {
            std::string why;
            auto have = db->newest(line, why);
            if (!why.empty()) {
                lost(why);
                return;
            }
            newest = std::move(have);
            sent.clear();
            backoff = std::chrono::seconds(1);
            if (away || !refusedSaid.empty()) {
                catchingUp = true;
                caughtUp = 0;
                backAt = now;
            }
            refusedSaid.clear();
            return;
        }
        nextTry = now + backoff;
        backoff = std::min(backoff * 2, std::chrono::seconds(30));
        if (failure == CentralDb::Failure::Refused) {
            if (refusedSaid != error) {
                say("the central database refuses this run: " + error +
                    "; the store keeps the totals, and the copy is tried again every 30 s");
                refusedSaid = error;
            }
        } else if (!away) {
            say("the central database cannot be reached (" + error +
                "); the store keeps the totals, and they are copied once it is back");
        }
        away = away || failure != CentralDb::Failure::Refused;
    }

    void lost(const std::string& why) {
        db.reset();
        nextTry = SteadyClock::now() + std::chrono::seconds(1);
        if (!away) {
            say("the central database is away (" + why + "); the store keeps the totals, and they are copied "
                "once it is back");
        }
        away = true;
        catchingUp = false;
    }

    // One pass: what changed in the store since it was last sent goes to
    // the centre. True when all of it went.
    bool pass() {
        std::string error;
        // The run makes its store just after the copy starts (a centre
        // that refuses us is said before the store is touched).
        if (!store) {
            store = TotalsStore::Open(storePath, TotalsStore::Mode::Read, error);
            if (!store) {
                return false;
            }
        }
        // A series' copy goes on from the newest quarter the centre has,
        // or, when a reading came in earlier than that (the clock set back),
        // from that reading's quarter; a series the centre lacks, from its
        // start.
        std::vector<StoredQuarter> rows = store->quarters(
            line,
            [this](int address, std::int64_t started, std::int64_t lastMs) {
                const auto it = newest.find({address, started});
                if (it == newest.end()) {
                    return std::int64_t{LLONG_MIN};
                }
                return lastMs >= 0 ? std::min(it->second, BucketOf(lastMs)) : it->second;
            },
            error);
        if (!error.empty()) {
            say("the central copy cannot read the store: " + error);
            return false;
        }
        std::vector<StoredQuarter> changed;
        for (const StoredQuarter& q : rows) {
            const auto it = sent.find({{q.address, q.seriesStartMs}, q.startMs});
            if (it == sent.end() || !(it->second == q)) {
                changed.push_back(q);
            }
        }
        {
            std::lock_guard lock(mutex);
            shown.waiting = changed.size();
        }
        if (!db) {
            return changed.empty();
        }
        for (std::size_t at = 0; at < changed.size(); at += kRowsPerTransaction) {
            const std::vector<StoredQuarter> piece(changed.begin() + static_cast<std::ptrdiff_t>(at),
                                                   changed.begin() + static_cast<std::ptrdiff_t>(
                                                                         std::min(changed.size(), at + kRowsPerTransaction)));
            if (!db->write(line, gateway, piece, error)) {
                lost(error);
                return false;
            }
            for (const StoredQuarter& q : piece) {
                const Key key{q.address, q.seriesStartMs};
                sent[{key, q.startMs}] = q;
                auto [it, fresh] = newest.emplace(key, q.startMs);
                if (!fresh) {
                    it->second = std::max(it->second, q.startMs);
                }
            }
            caughtUp += piece.size();
            std::lock_guard lock(mutex);
            shown.waiting = changed.size() - std::min(changed.size(), at + piece.size());
        }
        // What is older than a series' newest quarter no longer changes
        // (but for a clock set back, which sends it again).
        for (auto it = sent.begin(); it != sent.end();) {
            const auto n = newest.find(it->first.first);
            it = n != newest.end() && it->first.second < n->second ? sent.erase(it) : std::next(it);
        }
        if (catchingUp) {
            catchingUp = false;
            const auto took = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - backAt).count();
            say("the central database is back: " + std::to_string(caughtUp) + " quarter-hour row" +
                (caughtUp == 1 ? "" : "s") + " caught up in " + std::to_string(took) + " s");
        }
        away = false;
        return true;
    }

    void run() {
        std::uint64_t seen = 0;
        bool last = false;
        SteadyClock::time_point counted{};
        SteadyClock::time_point passed{};
        while (!last) {
            {
                std::unique_lock lock(mutex);
                // The open quarter changes every round; the centre gets it
                // every few seconds, not every round.
                wake.wait_until(lock, passed + kPassEvery, [&] { return stop; });
                wake.wait_for(lock, std::chrono::seconds(1), [&] { return stop || commits != seen; });
                last = stop;
            }
            passed = SteadyClock::now();
            if (!db) {
                connect();
            }
            if (!db && last) {
                break;
            }
            std::uint64_t upTo = 0;
            SteadyClock::time_point started = SteadyClock::now();
            {
                std::lock_guard lock(mutex);
                upTo = commits;
            }
            // While the centre is away the store is read only to count what
            // waits, now and then.
            if (!db && (last || (upTo == seen && shown.waiting == 0) || started - counted < std::chrono::seconds(10))) {
                continue;
            }
            if (!db) {
                counted = started;
            }
            const bool done = pass();
            std::lock_guard lock(mutex);
            seen = upTo;
            if (done) {
                // Rounds committed during the pass wait for the next one.
                oldest = commits == upTo ? std::nullopt : std::optional(started);
            }
            shown.connected = db != nullptr;
        }
    }
};

CentralCopy::CentralCopy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<CentralCopy> CentralCopy::Start(const CentralConfig& config, const std::string& storePath,
                                                const std::string& line, Say say, std::string& error) {
    auto impl = std::make_unique<Impl>();
    std::string warning;
    const auto params = CentralConnection(config, error, warning);
    if (!params) {
        return nullptr;
    }
    if (!warning.empty()) {
        say("warning: " + warning);
    }
    impl->params = *params;
    error.clear();
    impl->line = line;
    impl->say = std::move(say);
    impl->storePath = storePath;
    // Refusals are said before the first round; an unreachable centre is
    // tried again by the thread.
    CentralDb::Failure failure = CentralDb::Failure::None;
    impl->db = CentralDb::Connect(impl->params, error, failure);
    if (!impl->db && failure == CentralDb::Failure::Refused) {
        error = "--central: " + error;
        return nullptr;
    }
    error.clear();
    if (impl->db) {
        std::string why;
        impl->newest = impl->db->newest(line, why);
        if (!why.empty()) {
            impl->lost(why);
        }
    } else {
        impl->say("the central database cannot be reached (" + error +
                  "); the store keeps the totals, and they are copied once it is back");
        impl->away = true;
        impl->nextTry = SteadyClock::now() + std::chrono::seconds(1);
    }
    impl->shown.connected = impl->db != nullptr;
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<CentralCopy>(new CentralCopy(std::move(impl)));
}

CentralCopy::~CentralCopy() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stop = true;
        ++impl_->commits;
    }
    impl_->wake.notify_one();
    impl_->thread.join();
}

void CentralCopy::committed() {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->commits;
        if (!impl_->oldest) {
            impl_->oldest = SteadyClock::now();
        }
    }
    impl_->wake.notify_one();
}

CentralState CentralCopy::state() const {
    std::lock_guard lock(impl_->mutex);
    CentralState s = impl_->shown;
    s.oldestSeconds = impl_->oldest ? std::chrono::duration<double>(SteadyClock::now() - *impl_->oldest).count() : 0;
    return s;
}

}  // namespace lornit::plant
