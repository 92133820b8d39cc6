// The store (--store FILE): an SQLite database that keeps, per line, device
// and channel, the last count read and the 64-bit total, so that totals go
// on across runs, and the totals at the end of every quarter of an hour, so
// that reports can tell what each period counted. docs/store.md describes
// the tables, what a crash can cost and how periods are reckoned.
//
// A polling run hands it every reading of a round and commits the round as
// one transaction: one fsync of the write-ahead log per round. With MQTT
// it also keeps the messages waiting for the broker, and every device's
// last sequence number, so that a restarted run delivers what an earlier
// one could not and numbers on without a gap or a repeat.
#pragma once

#include "plant/record/device_tracker.h"
#include "plant/record/reading_record.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace lornit::plant {

using Totals = std::array<std::uint64_t, kChannels>;

// The store's grain in time: totals are kept at the end of every quarter of
// an hour (UTC), so a period can begin at any quarter of an hour; every
// time zone in use is offset from UTC by a multiple of it.
inline constexpr std::int64_t kBucketMs = 15 * 60 * 1000;

// The start of the quarter of an hour that holds `ms` (since the epoch).
std::int64_t BucketOf(std::int64_t ms);

// "<prefix>1, <prefix>2, ..., <prefix>16": a row's sixteen channel columns,
// as the store's tables and the central copy's name them (total_1 ...).
std::string ChannelColumns(const char* prefix);

// How long the quarter-hour totals are kept by default: more than a year,
// so that a month can be compared with the same month a year before.
inline constexpr int kDefaultKeepDays = 400;

// What the store holds of one device of a line.
struct StoredDevice {
    SeriesState series;
    std::int64_t lastMs = 0;  // when its last good reading began (UTC ms)
};

// What one device counted in a span of time, from the quarter-hour totals.
struct DeviceIncrease {
    std::string line;
    int address = 0;
    Totals increase{};
    std::int64_t coveredMs = 0;  // time between readings close enough to count as read
};

// A device the store has read at some time: every line and address it
// holds a series of, and when the first of them began.
struct KnownDevice {
    std::string line;
    int address = 0;
    std::int64_t firstMs = 0;
};

// A message waiting for the broker, as the store keeps it.
struct StoredMessage {
    std::uint64_t key = 0;  // its row; 0 until committed
    std::string topic;
    std::string payload;
    bool retain = false;
};

// A device series' totals in one quarter of an hour, as the central copy
// takes them (central_db.h): the series by its address and start, which
// every gateway names alike, never by the store's own row id.
struct StoredQuarter {
    int address = 0;
    std::int64_t seriesStartMs = 0;
    std::optional<std::string> deviceId;
    std::int64_t startMs = 0;
    std::int64_t coveredMs = 0;
    std::int64_t readings = 0;
    Totals totals{};
    bool operator==(const StoredQuarter&) const = default;
};

// What the reports are made from: the store's quarter-hour totals, or the
// central database's copy of every line's (central_db.h).
class TotalsSource {
public:
    virtual ~TotalsSource() = default;
    // Per device of every line: the increase of its totals from the last
    // reading before `fromMs` to the last reading before `toMs` (a series
    // begun within counts from 0), and how much of [fromMs, toMs) was
    // covered. Devices without a reading in the span are left out.
    // Both bounds are multiples of kBucketMs.
    virtual std::vector<DeviceIncrease> increases(std::int64_t fromMs, std::int64_t toMs, std::string& error) = 0;
    // Every device of every line with a series, by line and address.
    virtual std::vector<KnownDevice> knownDevices(std::string& error) = 0;
    // Quarters before this time (UTC ms) may have been pruned: a period
    // that begins earlier cannot be reported exactly. 0 when none was.
    virtual std::int64_t keptFromMs() = 0;
};

class TotalsStore : public TotalsSource {
public:
    enum class Mode { Write, Read };

    // Opens the store at `path`, creating it in Write mode when there is
    // none. Nothing, with `error` set, when the name is not a regular file,
    // holds something else than a store, or cannot be opened.
    static std::unique_ptr<TotalsStore> Open(const std::string& path, Mode mode, std::string& error);
    ~TotalsStore();
    TotalsStore(const TotalsStore&) = delete;
    TotalsStore& operator=(const TotalsStore&) = delete;

    // The devices of `line` the store knows, with their series.
    std::map<std::uint8_t, StoredDevice> devices(const std::string& line);

    // How far apart two good readings of a device may be for the time
    // between them to count as covered (for the reports' covered fraction).
    void setCoverGap(std::chrono::milliseconds gap) { coverGapMs_ = gap.count(); }

    // How many days of quarter-hour totals a writing run keeps: older ones
    // go, at most once an hour, in a round's transaction; each series keeps
    // its last quarter before them, the base of the first period after.
    void setKeepDays(int days) { keepMs_ = std::int64_t{days} * 86'400'000; }

    // The run's two clocks as a round is committed; the machine's unless a
    // test gives others. Retention trusts the wall clock only as far as
    // the steady clock has seen it go, and the run before this one saw it.
    using Clocks = std::function<std::pair<WallClock::time_point, SteadyClock::time_point>()>;
    void setClocks(Clocks clocks) { clocks_ = std::move(clocks); }
    // How far the wall clock has moved against the steady clock since the
    // run's first commit (ms; positive: ahead).
    std::int64_t clockDriftMs() const { return driftMs_; }

    // The last sequence number of each device of `line`.
    std::map<std::uint8_t, std::uint64_t> sequences(const std::string& line);
    // The messages of `line` still waiting for the broker, oldest first.
    std::vector<StoredMessage> waiting(const std::string& line);

    // A reading of the current round: its sequence number, and for a good
    // one its counts and totals.
    void add(const ReadingRecord& r);
    // A message of the current round to keep until the broker has it.
    void addMessage(const std::string& line, StoredMessage message);
    // Messages the broker acknowledged (or the queue dropped): removed at
    // the next commit.
    void forget(const std::vector<std::uint64_t>& keys);
    // Writes the round in one transaction; false, with `error` set and
    // nothing written, when the file could not be written.
    bool commit(std::string& error);
    // The round's messages as committed last, with their keys.
    const std::vector<StoredMessage>& committedMessages() const { return committed_; }

    std::vector<DeviceIncrease> increases(std::int64_t fromMs, std::int64_t toMs, std::string& error) override;
    std::vector<KnownDevice> knownDevices(std::string& error) override;
    std::int64_t keptFromMs() override;

    // The quarters of `line`'s series from the time `from` gives for each
    // (its address, its start, and its device's last reading when it is
    // the device's current series, else -1) on, by series and time.
    using QuarterFrom = std::function<std::int64_t(int address, std::int64_t seriesStartMs, std::int64_t lastMs)>;
    std::vector<StoredQuarter> quarters(const std::string& line, const QuarterFrom& from, std::string& error);

private:
    explicit TotalsStore(sqlite3* db) : db_(db) {}
    bool prepareSchema(Mode mode, std::string& error);
    bool exec(const char* sql, std::string& error);
    std::string lastError() const;
    bool writeRound(std::string& error);
    bool prune(std::int64_t cutoffMs, std::string& error);
    bool checkColumns(std::string& error);
    // The time retention may count from now, from the run's clocks.
    std::int64_t trustedNowMs();

    struct Pending {
        std::string line;
        std::uint8_t address = 0;
        SeriesStart start = SeriesStart::Continued;
        std::optional<QString> id;  // when read in this cycle
        std::int64_t atMs = 0;
        std::array<std::uint32_t, kChannels> counts{};
        Totals totals{};
    };
    // What the store says of a device's current series, as committed.
    struct Current {
        std::int64_t series = 0;
        std::int64_t lastMs = 0;
        Totals totals{};
        std::int64_t newestBucketMs = 0;  // its latest quarter, which a clock once ahead may have put late
    };

    sqlite3* db_ = nullptr;
    std::int64_t coverGapMs_ = 2 * 60 * 1000;
    std::int64_t keepMs_ = std::int64_t{kDefaultKeepDays} * 86'400'000;
    // When the last pruning ran (the time of its round's readings); the
    // first round of a run prunes.
    std::optional<std::int64_t> prunedAtMs_;
    Clocks clocks_;
    // The run's clocks at its first commit, and what the run before it
    // vouched for (the `clock` table; else its newest reading).
    std::optional<std::pair<std::int64_t, SteadyClock::time_point>> runStart_;
    std::optional<std::int64_t> earlierRunMs_;
    std::int64_t vouchedMs_ = 0;  // what this run vouches for, written with a round once a minute
    std::optional<std::int64_t> vouchedWrittenMs_;
    bool vouched_ = false;  // the round being written carries it
    std::int64_t driftMs_ = 0;
    std::vector<Pending> round_;
    std::map<std::pair<std::string, std::uint8_t>, std::uint64_t> sequences_;  // of the round
    std::vector<std::pair<std::string, StoredMessage>> messages_;              // of the round
    std::vector<std::uint64_t> forgotten_;
    std::vector<StoredMessage> committed_;
    std::map<std::pair<std::string, std::uint8_t>, Current> current_;
    bool currentLoaded_ = false;
};

}  // namespace lornit::plant
