// The central database (--central URL): one PostgreSQL that every
// lornit-read of every gateway copies its store's quarter-hour totals into,
// so that one report covers the whole plant. The local store stays the
// source of truth: the copy runs on a thread of its own with its own
// read-only connection to the store, after the rounds' commits, and the
// polling never waits for the centre; after an outage (of the centre, of
// the network, of this process) it catches up from the store.
// docs/central.md describes the schema and the rules.
#pragma once

#include "plant/metrics/bus_metrics.h"
#include "plant/store/totals_store.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

struct pg_conn;

namespace lornit::plant {

// The central schema this program makes and knows; a newer one is refused.
inline constexpr int kCentralSchemaVersion = 1;

struct CentralConfig {
    std::string url;              // postgresql://[user@]host[:port]/database[?options], no password
    std::string credentialsFile;  // username= and password= lines; empty: libpq's own (PGPASSWORD, .pgpass)
    std::string caFile;           // the CA that signed the server's certificate: TLS, names checked
};

// libpq's connection keywords and values for `config`: nothing, with
// `error` set, when the URL is not a PostgreSQL URL, holds a password, or
// the credentials or CA file cannot be read.
using CentralParams = std::vector<std::pair<std::string, std::string>>;
std::optional<CentralParams> CentralConnection(const CentralConfig& config, std::string& error, std::string& warning);

// One connection to the centre, with the schema made or migrated.
class CentralDb : public TotalsSource {
public:
    enum class Failure { None, Unreachable, Refused };
    // Nothing, with `error` and `failure` set, when the server cannot be
    // reached (Unreachable: it may be back later) or refuses us or the
    // schema (Refused: a wrong password, an unknown database, a schema
    // newer than kCentralSchemaVersion).
    static std::unique_ptr<CentralDb> Connect(const CentralParams& params, std::string& error, Failure& failure);
    ~CentralDb() override;
    CentralDb(const CentralDb&) = delete;
    CentralDb& operator=(const CentralDb&) = delete;

    // A connection for a report, for --central with --report: nothing,
    // with `error` set, when it cannot be had.
    static std::unique_ptr<TotalsSource> ForReport(const CentralConfig& config, std::string& error);

    // Still connected (after a failed statement it may not be).
    bool ok() const;

    // Per series of `line` (address and start): the newest quarter the
    // centre has.
    std::map<std::pair<int, std::int64_t>, std::int64_t> newest(const std::string& line, std::string& error);
    // Writes `quarters` of `line` in one transaction: a quarter the centre
    // has is replaced, never by one with fewer readings or less covered.
    bool write(const std::string& line, const std::string& gateway, const std::vector<StoredQuarter>& quarters,
               std::string& error);

    std::vector<DeviceIncrease> increases(std::int64_t fromMs, std::int64_t toMs, std::string& error) override;
    std::vector<KnownDevice> knownDevices(std::string& error) override;
    // The centre deletes no quarter.
    std::int64_t keptFromMs() override { return 0; }

private:
    explicit CentralDb(pg_conn* conn) : conn_(conn) {}
    bool prepareSchema(std::string& error, Failure& failure);

    pg_conn* conn_ = nullptr;
};

// The copy of one line's store to the centre, on a thread of its own.
class CentralCopy {
public:
    using Say = std::function<void(const std::string&)>;
    // Nothing, with `error` set, when the options cannot work or the centre
    // refuses us; a centre that cannot be reached is said once through
    // `say` and tried again. `storePath` is the store the caller opens
    // for writing next, before its first round; nothing touches it before.
    static std::unique_ptr<CentralCopy> Start(const CentralConfig& config, const std::string& storePath,
                                              const std::string& line, Say say, std::string& error);
    ~CentralCopy();  // one last copy, a few seconds at most, then stops
    CentralCopy(const CentralCopy&) = delete;
    CentralCopy& operator=(const CentralCopy&) = delete;

    // After each round's commit: there is something to copy. Never waits.
    void committed();
    CentralState state() const;

private:
    struct Impl;
    explicit CentralCopy(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace lornit::plant
