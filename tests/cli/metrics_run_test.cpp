// lornit-read's metrics as Prometheus sees them: the real program polling a
// simulated device on a pseudo-terminal with --metrics, a real Prometheus
// scraping it every second while channel 16 wraps, and the counter's rise
// between the first and the last scrape compared with what the device
// counted. Also how the program refuses a metrics address already taken
// and a textfile directory it cannot write.
#include "simulator/sim_host.h"
#include "tests/support/free_port.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

using lornit::sim::DeviceState;
using lornit::sim::HostOptions;
using lornit::sim::SimHost;
using lornit::test::FreePort;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kWrap = 1ULL << 32;

// GET over HTTP/1.0 (so that the answer is never chunked); the body.
QByteArray Get(int port, const QByteArray& target) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    if (!socket.waitForConnected(2000)) {
        return {};
    }
    socket.write("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray got;
    while (socket.waitForReadyRead(5000)) {
        got += socket.readAll();
    }
    got += socket.readAll();
    const qsizetype at = got.indexOf("\r\n\r\n");
    return at < 0 ? QByteArray() : got.mid(at + 4);
}

// The raw samples of one series over the last hour, oldest first.
std::vector<std::pair<double, std::uint64_t>> Samples(int port, const QString& selector) {
    const QByteArray target = "/api/v1/query?query=" + QUrl::toPercentEncoding(selector + QStringLiteral("[1h]"));
    const QJsonObject answer = QJsonDocument::fromJson(Get(port, target)).object();
    std::vector<std::pair<double, std::uint64_t>> out;
    const QJsonArray result = answer["data"].toObject()["result"].toArray();
    if (result.size() != 1) {
        return out;
    }
    for (const QJsonValue& v : result[0].toObject()["values"].toArray()) {
        out.emplace_back(v.toArray()[0].toDouble(), v.toArray()[1].toString().toULongLong());
    }
    return out;
}

class MetricsRunTest : public ::testing::Test {
protected:
    MetricsRunTest() : host(HostOptions{.pacing = false, .addresses = {1}}) {
        host.device(1).update([](DeviceState& s) {
            for (std::size_t c = 0; c < 16; ++c) {
                s.counts[c] = 1000 * static_cast<std::uint32_t>(c);
            }
            s.counts[15] = static_cast<std::uint32_t>(kWrap - 3'000'000);
        });
    }
    ~MetricsRunTest() override {
        growing = false;
        if (grower.joinable()) {
            grower.join();
        }
    }
    QStringList args(QStringList more) const {
        return QStringList{"--port", QString::fromStdString(host.path()), "--address", "1", "--speed", "19200",
                           "--line", "hall", "--attempts", "1", "--reply-timeout", "20"} +
               more;
    }

    SimHost host;
    std::atomic<bool> growing{false};
    std::thread grower;
};

}  // namespace

TEST_F(MetricsRunTest, PrometheusSeesTheTrueIncreaseAcrossAWrap) {
    const QString prometheus = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
    if (prometheus.isEmpty()) {
        GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const int metricsPort = FreePort();
    lornit::test::ChildProcess reader(
        QStringLiteral(LORNIT_READ_PATH),
        args({"--interval", "200", "--json", "--metrics", QString("127.0.0.1:%1").arg(metricsPort)}));
    ASSERT_TRUE(reader.started());

    const int webPort = FreePort();
    std::ofstream(dir.filePath("prometheus.yml").toStdString())
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: lornit\n    static_configs:\n      - targets: ['127.0.0.1:" << metricsPort
        << "']\n";
    lornit::test::ChildProcess server(prometheus,
                                      {"--config.file=" + dir.filePath("prometheus.yml"),
                                       "--storage.tsdb.path=" + dir.filePath("data"),
                                       QString("--web.listen-address=127.0.0.1:%1").arg(webPort)},
                                      {.mergeStderr = true});
    ASSERT_TRUE(server.started());
    const QString series = QStringLiteral("lornit_channel_count_total{line=\"hall\",address=\"1\",channel=\"16\"}");

    // Nothing grows until Prometheus has the series: its first sample is
    // the count the run started with.
    bool scraped = false;
    for (int i = 0; i < 300 && !scraped; ++i) {
        std::this_thread::sleep_for(100ms);
        scraped = !Samples(webPort, series).empty();
    }
    ASSERT_TRUE(scraped) << "Prometheus never scraped the series: "
                         << server.readOut().toStdString();

    // At most 800000 counts a second on channel 16 (4000 every 5 ms or
    // more), within what a pulse input can count: it wraps within about
    // four seconds.
    growing = true;
    grower = std::thread([this] {
        while (growing) {
            std::this_thread::sleep_for(5ms);
            host.device(1).update([](DeviceState& s) {
                s.counts[15] += 4'000;
                s.counts[0] += 1;
            });
        }
    });
    // Until the counter has passed the wrap and at least a few scrapes
    // have seen it rise after it.
    bool wrapped = false;
    for (int i = 0; i < 200 && !wrapped; ++i) {
        std::this_thread::sleep_for(100ms);
        const auto s = Samples(webPort, series);
        wrapped = !s.empty() && s.back().second - s.front().second > 3'000'000 + 1'000'000;
    }
    ASSERT_TRUE(wrapped) << "the counter did not pass the wrap in time";
    growing = false;
    grower.join();
    // The last count is read, and then scraped.
    std::this_thread::sleep_for(2500ms);
    const auto samples = Samples(webPort, series);
    const auto up = Samples(webPort, QStringLiteral("lornit_device_up{line=\"hall\",address=\"1\"}"));

    server.signal(SIGTERM);
    reader.signal(SIGTERM);
    ASSERT_TRUE(reader.waitForExit(20000));
    ASSERT_TRUE(server.waitForExit(20000));

    // The device's truth from lornit-read's own readings: the first count
    // (still the start), the last (no longer growing).
    std::vector<std::uint32_t> counts;
    int wraps = 0;
    for (const QByteArray& line : reader.readOut().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (!o.isEmpty() && o["result"].toInt(-1) == 0) {
            counts.push_back(static_cast<std::uint32_t>(o["counts"].toArray()[15].toInteger()));
            wraps += o["wrapped"].toArray().contains(16) ? 1 : 0;
        }
    }
    ASSERT_GE(counts.size(), 10u);
    EXPECT_EQ(wraps, 1) << "the run was meant to see channel 16 wrap once";
    const std::uint64_t truth = (static_cast<std::uint64_t>(counts.back()) + kWrap - counts.front()) % kWrap;
    ASSERT_GE(samples.size(), 4u);
    EXPECT_EQ(samples.back().second - samples.front().second, truth);
    for (std::size_t i = 1; i < samples.size(); ++i) {
        EXPECT_GE(samples[i].second, samples[i - 1].second) << "the counter went down at scrape " << i;
    }
    ASSERT_FALSE(up.empty());
    EXPECT_EQ(up.back().second, 1u);
}

// Every request the link makes is counted once, with its retries, and the
// file after the last round holds the last round's state.
TEST_F(MetricsRunTest, TheTextfileCountsEveryRequestAndRetryOfTheRun) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Address 2 has no device: each of its requests fails after two attempts.
    QStringList a = args({"--interval", "50", "--count", "3", "--metrics-textfile", dir.path()});
    a[a.indexOf("--address") + 1] = "1,2";
    a[a.indexOf("--attempts") + 1] = "2";
    // 132 ms per byte: the device at address 1 answers every first attempt
    // even on a loaded machine, which the exact counts below need.
    a[a.indexOf("--reply-timeout") + 1] = "100";
    const lornit::test::ToolRun r = lornit::test::RunTool(QStringLiteral(LORNIT_READ_PATH), a);
    ASSERT_EQ(r.exitCode, 1) << "address 2 failed: " << r.err.toStdString();
    QFile file(dir.filePath("lornit_hall.prom"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    const auto value = [&](const QString& series) {
        const QRegularExpression re("^" + QRegularExpression::escape(series) + " (\\S+)$",
                                    QRegularExpression::MultilineOption);
        const auto m = re.match(text);
        return m.hasMatch() ? m.captured(1) : QStringLiteral("(none)");
    };
    // Address 1: identification, version, counts, status, limit switches,
    // then counts, a spare byte, status, limit switches twice.
    EXPECT_EQ(value("lornit_requests_total{line=\"hall\",outcome=\"ok\"}"), "13") << text.toStdString();
    const QString noReply = value("lornit_requests_total{line=\"hall\",outcome=\"no_reply\"}");
    EXPECT_GE(noReply.toInt(), 3) << "at least one failed request a round at address 2";
    EXPECT_EQ(value("lornit_request_retries_total{line=\"hall\"}"), noReply) << "one retry each";
    EXPECT_EQ(value("lornit_device_up{line=\"hall\",address=\"1\"}"), "1");
    EXPECT_EQ(value("lornit_device_up{line=\"hall\",address=\"2\"}"), "0");
    EXPECT_EQ(value("lornit_round_duration_seconds_count{line=\"hall\"}"), "3");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"lornit_hall.prom"});
}

TEST_F(MetricsRunTest, AnAddressTakenOrADirectoryThatCannotBeWrittenStopsTheRunAtOnce) {
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        QStringList more;
        QString says;
    };
    const Case cases[] = {
        {{"--metrics", QString::number(taken.serverPort())}, "lornit-read: --metrics: "},
        {{"--metrics-textfile", dir.filePath("missing")}, "lornit-read: --metrics-textfile: cannot write "},
    };
    for (const Case& c : cases) {
        const lornit::test::ToolRun r = lornit::test::RunTool(QStringLiteral(LORNIT_READ_PATH),
                                                                    args(QStringList{"--interval", "100"} + c.more));
        EXPECT_EQ(r.exitCode, 2) << r.err.toStdString();
        EXPECT_TRUE(r.err.startsWith(c.says)) << r.err.toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << "one line: " << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << "no round ran: " << r.out.toStdString();
    }
}
