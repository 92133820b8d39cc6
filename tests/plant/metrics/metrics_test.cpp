// The metrics' exposition text: label values from outside escaped, the
// channel totals rising across a 32-bit wrap and not on a misread (counted
// as a glitch), a failed device down with its
// totals kept, the bus counters; the text as served checked by promtool;
// the textfile written whole.
#include "plant/metrics/bus_metrics.h"
#include "plant/record/device_tracker.h"
#include "plant/serve/metrics_routes.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>

using lornit::Reading;
using lornit::plant::BusMetrics;
using lornit::plant::DeviceTracker;
using lornit::plant::LampEvent;
using lornit::plant::LineInfo;
using lornit::plant::ReadingRecord;
using lornit::plant::SteadyClock;
using lornit::plant::WallClock;

namespace {

const LineInfo kLine{"hall", "/dev/ttyUSB0", 19200};

// The value of the sample written exactly as `series` (name and labels).
std::optional<std::string> Value(const std::string& text, const std::string& series) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
            return line.substr(series.size() + 1);
        }
    }
    return std::nullopt;
}

std::string Channel(int address, int channel, const std::string& nameLabel = "") {
    return "lornit_channel_count_total{line=\"hall\",address=\"" + std::to_string(address) + "\",channel=\"" +
           std::to_string(channel) + "\",name=\"" + nameLabel + "\"}";
}

Reading Good(std::uint32_t channel16) {
    Reading r;
    r.countsRead = r.statusRead = r.limitsRead = true;
    for (std::size_t c = 0; c < lornit::kChannels; ++c) {
        r.counts[c] = 1000 + static_cast<std::uint32_t>(c);
    }
    r.counts[15] = channel16;
    return r;
}

Reading Failed() {
    Reading r;
    r.result = kErrNoReply;
    return r;
}

// Readings made the way the polling loop makes them, one second apart.
class Feed {
public:
    explicit Feed(BusMetrics& metrics) : metrics_(metrics) {}
    ReadingRecord add(std::uint8_t address, const Reading& reading) {
        now_ += std::chrono::seconds(1);
        wall_ += std::chrono::seconds(1);
        std::vector<LampEvent> events;
        ReadingRecord r = tracker_.add(address, reading, now_, wall_, events);
        r.channels[0].name = "Water \"cold\"";
        metrics_.reading(r);
        return r;
    }
    WallClock::time_point wall() const { return wall_; }

private:
    BusMetrics& metrics_;
    DeviceTracker tracker_{kLine};
    SteadyClock::time_point now_{};
    WallClock::time_point wall_{std::chrono::seconds(1'800'000'000)};
};

}  // namespace

TEST(MetricsText, LabelValuesFromOutsideAreEscaped) {
    struct Case {
        std::string raw;
        std::string written;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"two\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"Вода, м³", "Вода, м³"},  // UTF-8 as it is
        {"", ""},
        // Device texts must not reach a terminal that shows the text raw.
        {"id\x1b[2J\r\x07", "id\\\\x1b[2J\\\\x0d\\\\x07"},
        {"\t\x7f\xc2\x9b", "\\\\x09\\\\x7f\\\\x9b"},
        {"bad \xff", "bad \xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lornit::plant::MetricsLabelValue(c.raw), c.written) << c.raw;
    }

    // In the text: the channel's name, the device's identification, the line.
    BusMetrics metrics({"li\"ne", "p", 9600}, "1.2\n3", WallClock::now());
    DeviceTracker tracker(kLine);
    std::vector<LampEvent> events;
    Reading single = Good(5);
    single.idRead = single.versionRead = true;
    ReadingRecord r = tracker.add(3, single, SteadyClock::now(), WallClock::now(), events);
    r.id = QStringLiteral("ЛОРНИТ \"16\"\\x");
    r.channels[4].name = "tank\n2";
    metrics.reading(r);
    const std::string text = metrics.text();
    EXPECT_TRUE(Value(text, "lornit_build_info{version=\"1.2\\n3\"}")) << text;
    EXPECT_NE(text.find("lornit_device_info{line=\"li\\\"ne\",address=\"3\",id=\"ЛОРНИТ \\\"16\\\"\\\\x\""),
              std::string::npos)
        << text;
    EXPECT_TRUE(Value(text, "lornit_channel_count_total{line=\"li\\\"ne\",address=\"3\",channel=\"5\",name=\"tank\\n2\"}"))
        << text;
    // No sample line is broken by a line feed from outside.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        EXPECT_TRUE(line.rfind("# ", 0) == 0 || line.rfind("lornit_", 0) == 0) << line;
    }
}

// The counter is the record's 64-bit total: it goes on rising when the
// device's 32-bit count wraps, so a scraper's increase() is the true one.
TEST(MetricsText, AWrapKeepsTheCounterRisingAndAFailedDeviceIsDown) {
    BusMetrics metrics(kLine, "1.0", WallClock::now());
    Feed feed(metrics);
    struct Step {
        std::optional<std::uint32_t> count16;  // none: the reading fails
        std::uint64_t total16;                 // the counter after it
        bool up;
    };
    const Step steps[] = {
        {4'294'967'000u, 0, true},  // the series starts at 0
        {4'294'967'295u, 295, true},
        {200u, 496, true},  // wrapped: 1 + 200 more
        {std::nullopt, 496, false},
        {std::nullopt, 496, false},
        {1'000u, 1'296, true},
        {4'000'000'000u, 1'296, true},  // a misread: held, then dropped
        {1'300u, 1'596, true},
    };
    std::optional<double> lastGood;
    for (const Step& s : steps) {
        feed.add(1, s.count16 ? Good(*s.count16) : Failed());
        const std::string text = metrics.text();
        SCOPED_TRACE(s.total16);
        EXPECT_EQ(Value(text, Channel(1, 16)), std::to_string(s.total16)) << text;
        EXPECT_EQ(Value(text, "lornit_device_up{line=\"hall\",address=\"1\"}"), s.up ? "1" : "0");
        // The name given by the map, escaped.
        EXPECT_TRUE(Value(text, Channel(1, 1, "Water \\\"cold\\\"")));
        const auto at = Value(text, "lornit_device_last_good_reading_timestamp_seconds{line=\"hall\",address=\"1\"}");
        ASSERT_TRUE(at);
        if (s.up) {
            EXPECT_EQ(std::stod(*at), std::chrono::duration<double>(feed.wall().time_since_epoch()).count());
            lastGood = std::stod(*at);
        } else {
            EXPECT_EQ(std::stod(*at), *lastGood) << "a failure keeps the last good time";
            EXPECT_FALSE(Value(text, "lornit_channel_rate{line=\"hall\",address=\"1\",channel=\"16\",name=\"\"}"))
                << "no rate without a reading";
        }
    }
    const std::string text = metrics.text();
    EXPECT_EQ(Value(text, "lornit_device_readings_total{line=\"hall\",address=\"1\",result=\"ok\"}"), "6");
    EXPECT_EQ(Value(text, "lornit_channel_glitches_total{line=\"hall\",address=\"1\",channel=\"16\",name=\"\"}"), "1");
    EXPECT_EQ(Value(text, "lornit_channel_glitches_total{line=\"hall\",address=\"1\",channel=\"15\",name=\"\"}"), "0");
    EXPECT_EQ(Value(text, "lornit_device_readings_total{line=\"hall\",address=\"1\",result=\"failed\"}"), "2");
    // A device that never answered is down and has no totals.
    feed.add(9, Failed());
    const std::string after = metrics.text();
    EXPECT_EQ(Value(after, "lornit_device_up{line=\"hall\",address=\"9\"}"), "0");
    EXPECT_FALSE(Value(after, Channel(9, 1)));
    EXPECT_FALSE(Value(after, "lornit_device_last_good_reading_timestamp_seconds{line=\"hall\",address=\"9\"}"));
}

TEST(MetricsText, LampsRequestsRetriesRoundsAndThePublisher) {
    BusMetrics metrics(kLine, "1.0", WallClock::now());
    Feed feed(metrics);
    Reading lamps = Good(1);
    lamps.breaks[2] = true;
    lamps.shorts[15] = true;
    lamps.limits[3] = true;
    feed.add(2, lamps);
    metrics.request(kErrOk, 1);
    metrics.request(kErrOk, 3);
    metrics.request(kErrNoReply, 5);
    metrics.request(kErrChecksum, 2);
    metrics.request(kErrPortOpen, 0);
    metrics.portOpened(kErrOk);
    metrics.portOpened(kErrPortOpen);
    metrics.roundEnded(std::chrono::milliseconds(40));
    metrics.roundEnded(std::chrono::milliseconds(700));
    metrics.roundEnded(std::chrono::seconds(90));
    std::string text = metrics.text();
    const std::string lamp = "{line=\"hall\",address=\"2\",channel=\"";
    struct Case {
        std::string series;
        std::string value;
    };
    const Case cases[] = {
        {"lornit_channel_break" + lamp + "3\",name=\"\"}", "1"},
        {"lornit_channel_break" + lamp + "2\",name=\"\"}", "0"},
        {"lornit_channel_short_circuit" + lamp + "16\",name=\"\"}", "1"},
        {"lornit_channel_short_circuit" + lamp + "3\",name=\"\"}", "0"},
        {"lornit_limit_switch{line=\"hall\",address=\"2\",switch=\"4\"}", "1"},
        {"lornit_limit_switch{line=\"hall\",address=\"2\",switch=\"1\"}", "0"},
        {"lornit_requests_total{line=\"hall\",outcome=\"ok\"}", "2"},
        {"lornit_requests_total{line=\"hall\",outcome=\"no_reply\"}", "1"},
        {"lornit_requests_total{line=\"hall\",outcome=\"checksum\"}", "1"},
        {"lornit_requests_total{line=\"hall\",outcome=\"too_long\"}", "0"},
        {"lornit_requests_total{line=\"hall\",outcome=\"other\"}", "1"},
        {"lornit_request_retries_total{line=\"hall\"}", "7"},
        {"lornit_port_open_failures_total{line=\"hall\"}", "1"},
        {"lornit_round_duration_seconds_bucket{line=\"hall\",le=\"0.05\"}", "1"},
        {"lornit_round_duration_seconds_bucket{line=\"hall\",le=\"0.5\"}", "1"},
        {"lornit_round_duration_seconds_bucket{line=\"hall\",le=\"1\"}", "2"},
        {"lornit_round_duration_seconds_bucket{line=\"hall\",le=\"60\"}", "2"},
        {"lornit_round_duration_seconds_bucket{line=\"hall\",le=\"+Inf\"}", "3"},
        {"lornit_round_duration_seconds_count{line=\"hall\"}", "3"},
        {"lornit_round_duration_seconds_sum{line=\"hall\"}", "90.74"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Value(text, c.series), c.value) << c.series;
    }
    EXPECT_EQ(text.find("lornit_mqtt_"), std::string::npos) << "no publisher, no MQTT metrics";
    metrics.publisher({12, 3, true});
    text = metrics.text();
    EXPECT_EQ(Value(text, "lornit_mqtt_queued_messages{line=\"hall\"}"), "12");
    EXPECT_EQ(Value(text, "lornit_mqtt_dropped_messages_total{line=\"hall\"}"), "3");
    EXPECT_EQ(Value(text, "lornit_mqtt_connected{line=\"hall\"}"), "1");
}

// What the server sends, as Prometheus's own checker reads it.
TEST(MetricsText, TheServedTextPassesPromtool) {
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty()) {
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    }
    BusMetrics metrics({"li\"ne\\\a", "p", 9600}, "1.0", WallClock::now());
    Feed feed(metrics);
    Reading lamps = Good(7);
    lamps.idRead = lamps.versionRead = true;
    lamps.id = QStringLiteral("id \"x\"\nnext\x1b[2J\r\x07\u009b");
    feed.add(1, lamps);
    feed.add(1, Good(9));
    feed.add(2, Failed());
    metrics.request(kErrOk, 2);
    metrics.roundEnded(std::chrono::milliseconds(300));
    metrics.publisher({1, 0, false});

    lornit::plant::HttpServer::Routes routes;
    lornit::plant::AddMetricsRoutes(routes, metrics);
    std::string error;
    const auto server = lornit::plant::HttpServer::Start("127.0.0.1", 0, std::move(routes), error);
    ASSERT_TRUE(server) << error;
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), server->port());
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray got;
    while (socket.waitForReadyRead(5000)) {
        got += socket.readAll();
    }
    got += socket.readAll();
    const qsizetype bodyAt = got.indexOf("\r\n\r\n");
    ASSERT_GT(bodyAt, 0) << got.toStdString();
    EXPECT_TRUE(got.left(bodyAt).contains("Content-Type: text/plain; version=0.0.4")) << got.left(bodyAt).toStdString();
    const QByteArray body = got.mid(bodyAt + 4);
    ASSERT_EQ(body.toStdString(), metrics.text());
    // The device's ESC, CR, BEL and CSI reach no scraper's terminal raw.
    for (const char c : body) {
        const auto u = static_cast<unsigned char>(c);
        EXPECT_TRUE(c == '\n' || (u >= 0x20 && u != 0x7F)) << "raw control character " << int(u);
    }
    EXPECT_EQ(body.indexOf("\xc2\x9b"), -1) << "raw C1 CSI";
    EXPECT_NE(body.indexOf("next\\\\x1b[2J\\\\x0d\\\\x07\\\\x9b"), -1) << body.toStdString();

    lornit::test::ChildProcess check(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    ASSERT_TRUE(check.started());
    check.write(body);
    check.closeInput();
    ASSERT_TRUE(check.waitForExit(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readOut().toStdString() << check.readErr().toStdString()
                                   << body.toStdString();
}

TEST(MetricsFile, IsReplacedWholeAndAnUnusableDirectoryIsAnError) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::string error;
    ASSERT_TRUE(lornit::plant::WriteMetricsFile(dir.path().toStdString(), "hall", "first 1\n", error)) << error;
    ASSERT_TRUE(lornit::plant::WriteMetricsFile(dir.path().toStdString(), "hall", "second 2\n", error)) << error;
    QFile file(dir.filePath(QStringLiteral("lornit_hall.prom")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "second 2\n");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"lornit_hall.prom"})
        << "no temporary file left";

    EXPECT_FALSE(lornit::plant::WriteMetricsFile(dir.filePath(QStringLiteral("missing")).toStdString(), "hall",
                                                 "x\n", error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}
