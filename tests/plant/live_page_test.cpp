// The live page in a real browser: lornit-read polling three simulated
// devices on a pseudo-terminal with --http, headless Chromium showing the
// page. What the page shows is compared with the JSON lines the same run
// prints: the values, a lamp that goes on, a device that falls silent, an
// identification text that holds markup. With a store: the trends and the
// CSV export against lornit-read --report.
#include "headless_browser.h"
#include "live_page.h"
#include "record_format.h"
#include "sim_host.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <signal.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>

using lornit::sim::DeviceModel;
using lornit::sim::DeviceState;
using lornit::sim::HostOptions;
using lornit::sim::Match;
using lornit::sim::SimHost;
using lornit::test::ChildProcess;
using lornit::test::HeadlessBrowser;
using namespace std::chrono_literals;
namespace faults = lornit::sim::faults;

namespace {

// Device 2 introduces itself with markup that would run if it were taken
// for markup.
const char kMarkupId[] = "<script>window.injected=1</script><img src=x onerror=\"window.injected=2\"> & co";

// What the page shows of each device, read from its DOM as a user sees it.
const char kSnapshot[] = R"(JSON.stringify([...document.querySelectorAll('article.device')].map(a => ({
  address: Number(a.dataset.address),
  seq: Number(a.dataset.seq || 0),
  goodSeq: Number(a.dataset.goodSeq || 0),
  state: a.querySelector('.state').textContent,
  reason: a.querySelector('.reason').textContent,
  failing: a.classList.contains('fail'),
  id: a.querySelector('dd.id').textContent,
  values: [...a.querySelectorAll('.channel .value')].map(v => v.textContent),
  rates: [...a.querySelectorAll('.channel .rate')].map(v => v.textContent),
  breaks: [...a.querySelectorAll('.lamp.break')].map(l => l.classList.contains('on')),
  breakColors: [...a.querySelectorAll('.lamp.break')].map(l => getComputedStyle(l).backgroundColor),
  glitches: a.querySelector('dd.glitches').textContent,
}))))";

class LivePageTest : public ::testing::Test {
protected:
    LivePageTest() : host(HostOptions{.pacing = false, .addresses = {1, 2, 3}}) {
        for (std::uint8_t a = 1; a <= 3; ++a) {
            host.device(a).update([a](DeviceState& s) {
                for (std::size_t c = 0; c < 16; ++c) {
                    s.counts[c] = a * 1'000'000u + static_cast<std::uint32_t>(c) * 1000u;
                }
            });
        }
        host.device(2).update([](DeviceState& s) { s.idText = kMarkupId; });
    }
    ~LivePageTest() override {
        stopGrowing();
        if (reader && reader->running()) {
            reader->signal(SIGTERM);
            reader->finish(10000);
        }
    }

    void SetUp() override {
        QString why;
        browser = HeadlessBrowser::Start(why);
        if (!browser) {
            GTEST_SKIP() << why.toStdString();
        }
    }

    // Every 20 ms every channel counts on.
    void startGrowing() {
        grower = std::thread([this] {
            while (growing) {
                std::this_thread::sleep_for(20ms);
                for (std::uint8_t a = 1; a <= 3; ++a) {
                    host.device(a).update([a](DeviceState& s) {
                        for (std::size_t c = 0; c < 16; ++c) {
                            s.counts[c] += static_cast<std::uint32_t>(c + 1) * a;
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

    QStringList args(QStringList more = {}) const {
        return QStringList{"--port", QString::fromStdString(host.path()), "--address", "1-3", "--line", "hall",
                           "--attempts", "3", "--reply-timeout", "100", "--interval", "200", "--json", "--events",
                           "--http", "127.0.0.1:0"} +
               more;
    }

    // Starts lornit-read and returns the page's address, once it listens.
    QString startReader(const QStringList& arguments) {
        reader.emplace(QStringLiteral(LORNIT_READ_PATH), arguments);
        EXPECT_TRUE(reader->started());
        static const QRegularExpression at("live page at (http://[^ \n]+)");
        for (int i = 0; i < 100; ++i) {
            reader->waitForOutput(100);
            take();
            const auto m = at.match(err);
            if (m.hasMatch()) {
                return m.captured(1);
            }
        }
        ADD_FAILURE() << "no page address: " << err.toStdString();
        return {};
    }

    // What the reader printed so far: JSON lines by address and sequence.
    void take() {
        err += QString::fromUtf8(reader->readErr());
        pending += reader->readOut();
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QJsonObject o = QJsonDocument::fromJson(pending.left(nl)).object();
            pending.remove(0, nl + 1);
            if (o["type"].toString() == "reading") {
                lines[o["address"].toInt()][o["seq"].toInteger()] = o;
            } else if (o["type"].toString() == "event") {
                events.push_back(o);
            }
        }
    }
    void drain() {
        while (reader->waitForOutput(20)) {
        }
        take();
    }
    qint64 lastSeq(int address) const {
        const auto it = lines.find(address);
        return it == lines.end() || it->second.empty() ? 0 : it->second.rbegin()->first;
    }

    std::map<int, QJsonObject> snapshot() {
        std::map<int, QJsonObject> out;
        const QJsonValue v = browser->evaluate(session, QString::fromLatin1(kSnapshot));
        for (const QJsonValue& d : QJsonDocument::fromJson(v.toString().toUtf8()).array()) {
            out[d["address"].toInt()] = d.toObject();
        }
        return out;
    }

    // Waits (bounded) until the page satisfies `ready`, reading the
    // reader's output meanwhile; the last snapshot.
    std::map<int, QJsonObject> waitForPage(const std::function<bool(std::map<int, QJsonObject>&)>& ready,
                                           const char* what) {
        std::map<int, QJsonObject> s;
        for (int i = 0; i < 150; ++i) {
            drain();
            s = snapshot();
            if (ready(s)) {
                return s;
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the page never showed " << what;
        return s;
    }

    void saveScreenshot(const QString& name) {
        const QByteArray png = browser->screenshot(session, 1400);
        ASSERT_TRUE(png.startsWith("\x89PNG")) << browser->error.toStdString();
        QFile file(QDir(QStringLiteral(LORNIT_TEST_OUTPUT_DIR)).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(png);
    }

    SimHost host;
    std::unique_ptr<HeadlessBrowser> browser;
    QString session;
    std::optional<ChildProcess> reader;
    QString err;
    QByteArray pending;
    std::map<int, std::map<qint64, QJsonObject>> lines;
    std::vector<QJsonObject> events;
    std::atomic<bool> growing{true};
    std::thread grower;
};

TEST_F(LivePageTest, ThePageShowsWhatTheRunPrintsLampsSilenceAndMarkupAsText) {
    startGrowing();
    const QString url = startReader(args());
    ASSERT_FALSE(url.isEmpty());
    session = browser->open(url);
    ASSERT_FALSE(session.isEmpty()) << browser->error.toStdString();

    waitForPage(
        [](auto& s) {
            return s.size() == 3 && s[1]["goodSeq"].toInt() >= 3 && s[2]["goodSeq"].toInt() >= 3 &&
                   s[3]["goodSeq"].toInt() >= 3;
        },
        "three devices read three times");

    // The values: the page shows one of the run's readings of each device,
    // no older than the one before the last printed, channel for channel.
    drain();
    std::map<int, qint64> before;
    for (int a = 1; a <= 3; ++a) {
        before[a] = lastSeq(a);
    }
    auto shown = snapshot();
    drain();
    for (int a = 1; a <= 3; ++a) {
        const QJsonObject& page = shown[a];
        // A loaded machine may cost a reading now and then: the state is
        // that of the latest reading shown.
        ASSERT_TRUE(lines[a].count(page["seq"].toInteger())) << "address " << a;
        EXPECT_EQ(page["state"].toString().toStdString(),
                  lines[a][page["seq"].toInteger()]["result"].toInt() == 0 ? "answering" : "failing")
            << a;
        const qint64 seq = page["goodSeq"].toInteger();
        EXPECT_GE(seq, before[a] - 1) << "address " << a << ": the page is more than one round behind";
        ASSERT_TRUE(lines[a].count(seq)) << "address " << a << " seq " << seq;
        const QJsonObject& printed = lines[a][seq];
        for (int c = 0; c < 16; ++c) {
            EXPECT_EQ(page["values"][c].toString().toStdString(), std::to_string(printed["counts"][c].toInteger()))
                << "address " << a << " channel " << c + 1;
            const QJsonValue rate = printed["rates"][c];
            if (rate.isDouble()) {
                EXPECT_DOUBLE_EQ(page["rates"][c].toString().chopped(3).toDouble(), rate.toDouble())
                    << "address " << a << " channel " << c + 1;
            }
        }
    }

    // The identification is shown as the device sent it, as text: no
    // element made of it, nothing of it run.
    EXPECT_EQ(shown[2]["id"].toString().toStdString(), kMarkupId);
    EXPECT_TRUE(browser->evaluate(session, "window.injected === undefined").toBool());
    EXPECT_EQ(browser->evaluate(session, "document.querySelectorAll('script, img').length").toInt(), 2)
        << "only the page's own two scripts";

    // Channel 2 of device 1 reads 4e9, then goes on from before: held and
    // dropped as a misread, or (if a loaded machine let a second reading
    // see it) confirmed as a jump. Either way the page says what the record
    // says of the misreads.
    std::uint32_t kept = 0;
    host.device(1).update([&](DeviceState& s) {
        kept = s.counts[1];
        s.counts[1] = 4'000'000'000u;
    });
    const auto decided = [&](const char* key) {
        for (const auto& [seq, o] : lines[1]) {
            if (o[key].toArray().contains(2)) {
                return seq;
            }
        }
        return qint64{0};
    };
    for (int i = 0; i < 200 && decided("suspect") == 0; ++i) {
        reader->waitForOutput(10);
        take();
    }
    ASSERT_GT(decided("suspect"), 0) << "the run never held the count";
    host.device(1).update([&](DeviceState& s) { s.counts[1] = kept + 100; });
    qint64 after = 0;
    for (int i = 0; i < 100 && after == 0; ++i) {
        drain();
        for (const auto& [seq, o] : lines[1]) {
            if (seq > decided("suspect") && o["result"].toInt() == 0 && o["suspect"].toArray().isEmpty()) {
                after = seq;
                break;
            }
        }
    }
    ASSERT_GT(after, 0);
    shown = waitForPage([&](auto& s) { return s[1]["goodSeq"].toInteger() >= after; }, "the misread decided");
    drain();
    {
        const QJsonArray g = lines[1][shown[1]["goodSeq"].toInteger()]["glitches"].toArray();
        const qint64 sum = g[1].toInteger();
        EXPECT_EQ(shown[1]["glitches"].toString().toStdString(),
                  sum == 0 ? std::string("0") : std::to_string(sum) + " (ch 2: " + std::to_string(sum) + ")");
        EXPECT_EQ(shown[2]["glitches"].toString().toStdString(), "0");
    }

    // Channel 5's break lamp goes on: the page shows it red with the very
    // reading that first saw it, and the event in the timeline.
    host.device(1).update([](DeviceState& s) { s.status[0] |= 0x10; });
    qint64 lampSeq = 0;
    for (int i = 0; i < 100 && lampSeq == 0; ++i) {
        drain();
        for (const auto& [seq, o] : lines[1]) {
            if (o["break"][4].toBool()) {
                lampSeq = seq;
                break;
            }
        }
    }
    ASSERT_GT(lampSeq, 0) << "the run never read the lamp";
    shown = waitForPage([&](auto& s) { return s[1]["goodSeq"].toInteger() >= lampSeq; }, "the lamp's reading");
    EXPECT_TRUE(shown[1]["breaks"][4].toBool());
    EXPECT_EQ(shown[1]["breakColors"][4].toString().toStdString(), "rgb(220, 38, 38)") << "red";
    EXPECT_FALSE(shown[1]["breaks"][3].toBool());
    EXPECT_NE(shown[1]["breakColors"][3].toString(), "rgb(220, 38, 38)");
    EXPECT_TRUE(browser->evaluate(session, "[...document.querySelectorAll('#events li.on')].some("
                                           "l => l.textContent.includes('address 1: break, channel 5 on'))")
                    .toBool());

    // Device 3 falls silent: failing, with the run's own reason.
    host.device(3).setFault(Match{}, faults::silent());
    shown = waitForPage([](auto& s) { return s[3]["failing"].toBool(); }, "device 3 failing");
    drain();
    const QJsonObject& failed = lines[3][shown[3]["seq"].toInteger()];
    EXPECT_NE(failed["result"].toInt(), 0);
    EXPECT_EQ(shown[3]["state"].toString().toStdString(), "failing");
    EXPECT_EQ(shown[3]["reason"].toString().toStdString(), failed["error"].toString().toStdString());
    EXPECT_FALSE(shown[3]["reason"].toString().isEmpty());

    // Without a store the page says where trends come from.
    EXPECT_TRUE(browser->evaluate(session, "document.getElementById('trends-note').textContent").toString().contains(
        "--store"));
    saveScreenshot(QStringLiteral("live-page.png"));
}

TEST_F(LivePageTest, WithAStoreTheTrendsShowAndTheExportHasTheReportsRows) {
    QTemporaryDir dir;
    const QString store = dir.filePath("hall.db");
    startGrowing();
    const QString url = startReader(args({"--store", store}));
    ASSERT_FALSE(url.isEmpty());
    session = browser->open(url);
    ASSERT_FALSE(session.isEmpty()) << browser->error.toStdString();
    waitForPage([](auto& s) { return s.size() == 3 && s[3]["goodSeq"].toInt() >= 3; }, "three readings");

    // The counts stand still: the stored increases stop changing.
    stopGrowing();
    drain();
    // The next reading may have begun before the stop; the one after it
    // has not.
    const qint64 still = lastSeq(1) + 2;
    waitForPage([&](auto& s) { return s[1]["goodSeq"].toInteger() >= still; }, "two readings after");

    // The trend table of device 1 (asked for again by reloading): the last
    // hour's increase of channel 2 is what the store says.
    browser->evaluate(session, "location.reload()");
    QString hourTotal;
    for (int i = 0; i < 100 && (hourTotal.isEmpty() || hourTotal == "—"); ++i) {
        std::this_thread::sleep_for(50ms);
        hourTotal = browser->evaluate(session, "(document.querySelector('#trend-table tbody tr:nth-child(2) td.total')"
                                               " || {}).textContent || ''")
                        .toString();
    }
    drain();
    const qint64 first = lines[1].begin()->second["counts"][1].toInteger();
    const qint64 last = lines[1].rbegin()->second["counts"][1].toInteger();
    EXPECT_EQ(hourTotal.toStdString(), std::to_string(last - first))
        << "channel 2's rise within the hour; readings " << lines[1].begin()->first << " to " << lines[1].rbegin()->first;

    // The export, fetched as the page's form asks for it, has the rows of
    // lornit-read --report; only the covered share differs, being up to now.
    const QString csv = browser
                            ->evaluate(session, "fetch('export.csv?report=hour').then(r => r.status === 200 ? "
                                                "r.text() : 'status ' + r.status)")
                            .toString();
    ChildProcess report(QStringLiteral(LORNIT_READ_PATH), {"--store", store, "--report", "hour", "--line", "hall"});
    ASSERT_TRUE(report.waitForExit(30000));
    const QString expected = QString::fromUtf8(report.readOut());
    const auto withoutCovered = [](const QString& text) {
        QStringList rows;
        for (const QString& row : text.split('\n', Qt::SkipEmptyParts)) {
            QStringList cells = row.split(',');
            cells.removeAt(4);
            rows << cells.join(',');
        }
        return rows;
    };
    EXPECT_EQ(withoutCovered(csv).join(QLatin1Char('\n')).toStdString(), withoutCovered(expected).join(QLatin1Char('\n')).toStdString());
    EXPECT_EQ(withoutCovered(csv).size(), 4) << "a header and three devices";
    // A span chosen by whoever reaches the page is bounded: two centuries of
    // hours would be millions of rows made in the polling process.
    EXPECT_EQ(browser
                  ->evaluate(session, "fetch('export.csv?report=hour&from=1900-01-01&to=2100-01-01')"
                                      ".then(r => 'status ' + r.status)")
                  .toString(),
              QStringLiteral("status 400"));
    saveScreenshot(QStringLiteral("live-page-store.png"));
}

}  // namespace

// Not a browser matter: a port already taken is said on one line and is a
// usage error, before anything is polled.
TEST(LivePageOptions, APortAlreadyTakenIsAUsageError) {
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    SimHost host(HostOptions{.pacing = false});
    ChildProcess p(QStringLiteral(LORNIT_READ_PATH),
                   {"--port", QString::fromStdString(host.path()), "--address", "1", "--interval", "100", "--http",
                    QStringLiteral("127.0.0.1:%1").arg(taken.serverPort())});
    ASSERT_TRUE(p.waitForExit(30000));
    EXPECT_EQ(p.exitCode(), 2);
    const QStringList err = QString::fromUtf8(p.readErr()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(err.size(), 2) << err.join('\n').toStdString();
    EXPECT_TRUE(err[0].startsWith(QStringLiteral("lornit-read: cannot listen on 127.0.0.1:%1: ").arg(taken.serverPort())))
        << err[0].toStdString();
    EXPECT_EQ(err[1], "Try 'lornit-read --help'.");
    EXPECT_EQ(host.device().requestCount(), 0) << "nothing polled";
}

// Without Debian's Chart.js the page still shows the bus, and says what
// the charts need. The page in-process, fed one record as polling feeds it.
TEST(LivePageWithoutCharts, ThePageWorksAndSaysWhatChartsNeed) {
    QString why;
    auto browser = HeadlessBrowser::Start(why);
    if (!browser) {
        GTEST_SKIP() << why.toStdString();
    }
    lornit::plant::LivePage page({{"hall", "/dev/ttyUSB0", 19200}, {7}, "", "/nonexistent/chart.min.js"});
    lornit::plant::HttpServer::Routes routes;
    page.addRoutes(routes);
    std::string error;
    auto server = lornit::plant::HttpServer::Start("127.0.0.1", 0, std::move(routes), error);
    ASSERT_TRUE(server) << error;
    page.attach(server.get());
    lornit::plant::ReadingRecord r;
    r.line = {"hall", "/dev/ttyUSB0", 19200};
    r.address = 7;
    r.seq = 1;
    r.reading.result = kErrOk;
    r.reading.countsRead = true;
    r.reading.counts[0] = 4242;
    page.reading(7, lornit::plant::RecordJson(r), true);

    const QString session = browser->open(QStringLiteral("http://127.0.0.1:%1/").arg(server->port()));
    ASSERT_FALSE(session.isEmpty()) << browser->error.toStdString();
    QString shown;
    for (int i = 0; i < 100 && shown != "4242"; ++i) {
        std::this_thread::sleep_for(50ms);
        shown = browser->evaluate(session, "(document.querySelector('article[data-address=\"7\"] .value') || {})"
                                           ".textContent || ''")
                    .toString();
    }
    EXPECT_EQ(shown.toStdString(), "4242");
    EXPECT_TRUE(browser->evaluate(session, "document.getElementById('chart-note').textContent")
                    .toString()
                    .contains("libjs-chart.js"));
    EXPECT_EQ(browser->evaluate(session, "fetch('chart.js').then(r => r.status)").toInt(), 404);
    page.attach(nullptr);
}
