// What a polling run shows a Prometheus scraper: per device its channels'
// totals, rates and lamps and whether it answers, and the health of the
// bus (requests by outcome, retries, round times, the MQTT queue). The
// polling thread feeds it; the text is read from the HTTP server's thread
// (/metrics) or written to a file for node-exporter's textfile collector
// after each round. docs/metrics.md lists the metrics.
#pragma once

#include "plant/record/reading_record.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lornit::plant {

// The text format's content type (version 0.0.4).
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the text format writes it between quotes: backslash,
// double quote and line feed escaped as the format escapes them, the other
// control characters (ESC, CR, BEL, DEL, C1) as the text \xHH (written
// \\xHH), everything else as it is (UTF-8; bytes that are not UTF-8 as
// U+FFFD).
std::string MetricsLabelValue(const std::string& text);

// The MQTT publisher as the metrics show it.
struct PublisherState {
    std::size_t queued = 0;
    std::uint64_t dropped = 0;
    bool connected = false;
};

// The copy to the central database (central_db.h) as the metrics show it.
struct CentralState {
    std::size_t waiting = 0;   // quarter-hour rows changed in the store and not in the centre yet
    double oldestSeconds = 0;  // since the oldest round not copied yet was committed
    bool connected = false;
};

class BusMetrics {
public:
    // Upper bounds of the round duration histogram, in seconds.
    static const std::vector<double>& RoundBuckets();

    BusMetrics(LineInfo line, std::string version, WallClock::time_point start);

    // Every record, as it is made.
    void reading(const ReadingRecord& r);
    // Every request: the link's code and the frames it sent (1 + retries).
    void request(std::int32_t code, std::uint32_t attempts);
    // The round's open of the port.
    void portOpened(std::int32_t code);
    void roundEnded(SteadyClock::duration took);
    // After each round of a run that publishes.
    void publisher(const PublisherState& state);
    // After each round of a run that copies to the central database.
    void central(const CentralState& state);

    // The exposition text; thread-safe.
    std::string text() const;

private:
    struct Device {
        bool up = false;
        std::uint64_t good = 0;
        std::uint64_t failed = 0;
        std::optional<double> lastGoodS;  // wall-clock seconds
        std::optional<std::string> id;
        std::optional<std::string> version;
        std::optional<std::array<std::uint64_t, kChannels>> totals;
        std::array<std::optional<double>, kChannels> rates{};
        std::array<std::uint64_t, kChannels> glitches{};
        std::optional<std::array<bool, kChannels>> breaks;
        std::optional<std::array<bool, kChannels>> shorts;
        std::optional<std::array<bool, kLimitSwitches>> limits;
        // `line="..",address="..",channel="..",name=".."` per channel, made
        // when the names change rather than at every scrape.
        std::array<std::string, kChannels> channelLabels;
        std::array<std::string, kChannels> names;
        bool labelled = false;
    };

    mutable std::mutex mutex_;
    const std::string lineLabel_;  // line="..."
    const std::string version_;
    const double startS_;
    std::map<std::uint8_t, Device> devices_;
    std::map<std::string, std::uint64_t> requests_;  // by outcome
    std::uint64_t retries_ = 0;
    std::uint64_t openFailures_ = 0;
    std::vector<std::uint64_t> roundBuckets_;  // cumulative counts are made when written
    std::uint64_t rounds_ = 0;
    double roundSeconds_ = 0;
    std::optional<PublisherState> publisher_;
    std::optional<CentralState> central_;
};

// The textfile collector's file for `line`: lornit_<line>.prom.
std::string MetricsFileName(const std::string& line);

// Writes `text` to `dir`/MetricsFileName(line) so that a reader sees the
// old file or the new one, never a part: a temporary file in `dir` (a name
// the collector skips) renamed over it. False, with `error` set, when it
// cannot.
bool WriteMetricsFile(const std::string& dir, const std::string& line, const std::string& text, std::string& error);

}  // namespace lornit::plant
