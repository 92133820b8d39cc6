// The live page in a real browser: lornit-read polling three simulated
// devices on a pseudo-terminal with --http, headless Chromium showing the
// page. What the page shows is compared with the JSON lines the same run
// prints: the values, a lamp that goes on, a device that falls silent, an
// identification text that holds markup. With a store: the trends and the
// CSV export against lornit-read --report.
#include "plant/record/record_format.h"
#include "plant/serve/live_page.h"
#include "simulator/sim_host.h"
#include "tests/support/headless_browser.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
    // The export has the map's columns as --report --channels prints them.
    const QString map = dir.filePath("hall.channels");
    {
        QFile f(map);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[hall/1]\n2 = Water; 0.5; m³\n[3]\n16 = Parts; 1\n");
    }
    startGrowing();
    const QString url = startReader(args({"--store", store, "--channels", map}));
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
    ChildProcess report(QStringLiteral(LORNIT_READ_PATH),
                        {"--store", store, "--report", "hour", "--line", "hall", "--channels", map});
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
    EXPECT_NE(csv.indexOf(QStringLiteral(",scaled_increase_16\n")), -1) << csv.toStdString();
    EXPECT_NE(csv.indexOf(QStringLiteral(",Water,")), -1) << csv.toStdString();
    // A span is bounded by the rows it makes, not by its length: two
    // centuries of hours of a store that began today are today's rows.
    EXPECT_EQ(browser
                  ->evaluate(session, "fetch('export.csv?report=hour&from=1900-01-01&to=2100-01-01')"
                                      ".then(r => r.text()).then(t => t.split('\\n')[0])")
                  .toString(),
              csv.section(QLatin1Char('\n'), 0, 0));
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
    lornit::plant::LivePage page({{"hall", "/dev/ttyUSB0", 19200}, {7}, "", "/nonexistent/chart.min.js", {}});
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

namespace {

// A web server of another origin, as a stranger's page would be: every
// request gets `html`. POSIX sockets on a thread of its own, for a bounded
// time.
class OtherOrigin {
public:
    explicit OtherOrigin(std::string html) : html_(std::move(html)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(listener_, 8) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~OtherOrigin() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    void serve() {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::string got;
            char chunk[4096];
            pollfd c{fd, POLLIN, 0};
            while (got.find("\r\n\r\n") == std::string::npos && ::poll(&c, 1, 2000) > 0) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    break;
                }
                got.append(chunk, static_cast<std::size_t>(n));
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                       std::to_string(html_.size()) + "\r\nConnection: close\r\n\r\n" + html_;
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    }

    std::string html_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// DNS rebinding: a stranger's page whose name is made to point at this
// machine reads the page's port as its own origin. Chromium is told that
// evil.example is 127.0.0.1 and to let pages read other origins (which a
// rebinding gives them); the stranger's page, served by the test on
// another port, asks lornit-read's page for the plant's state by that name
// and is refused, while the same request by the page's own address is
// answered.
TEST(LivePageHost, AStrangersPageCannotReadTheStateThroughARebindingName) {
    QString why;
    auto browser = HeadlessBrowser::Start(why, 800, 600,
                                          {QStringLiteral("--host-resolver-rules=MAP evil.example 127.0.0.1"),
                                           QStringLiteral("--disable-web-security")});
    if (!browser) {
        GTEST_SKIP() << why.toStdString();
    }
    SimHost host(HostOptions{.pacing = false, .addresses = {1}});
    ChildProcess reader(QStringLiteral(LORNIT_READ_PATH),
                        {"--port", QString::fromStdString(host.path()), "--address", "1", "--line", "hall",
                         "--interval", "200", "--http", "127.0.0.1:0"},
                        {.stdoutFile = QProcess::nullDevice()});
    ASSERT_TRUE(reader.started());
    static const QRegularExpression at("live page at http://127.0.0.1:([0-9]+)/");
    QString err;
    int port = 0;
    for (int i = 0; i < 100 && port == 0; ++i) {
        reader.waitForOutput(100);
        err += QString::fromUtf8(reader.readErr());
        const auto m = at.match(err);
        port = m.hasMatch() ? m.captured(1).toInt() : 0;
    }
    ASSERT_NE(port, 0) << err.toStdString();
    EXPECT_FALSE(err.contains("reachable from the network")) << "the loopback is not the network";

    const OtherOrigin stranger("<!doctype html><title>a stranger's page</title><p>nothing to see</p>");
    ASSERT_NE(stranger.port(), 0);
    const QString session = browser->open(QStringLiteral("http://evil.example:%1/").arg(stranger.port()));
    ASSERT_FALSE(session.isEmpty()) << browser->error.toStdString();
    QString title;
    for (int i = 0; i < 100 && title != "a stranger's page"; ++i) {
        std::this_thread::sleep_for(50ms);
        title = browser->evaluate(session, "document.title").toString();
    }
    ASSERT_EQ(title.toStdString(), "a stranger's page");
    const auto ask = [&](const QString& url) {
        return browser
            ->evaluate(session, QStringLiteral("fetch('%1').then(r => r.text().then(t => r.status + ' ' + t))"
                                               ".catch(e => 'failed ' + e)")
                                    .arg(url))
            .toString();
    };
    const QString rebound = ask(QStringLiteral("http://evil.example:%1/state.json").arg(port));
    EXPECT_TRUE(rebound.startsWith("421 ")) << rebound.toStdString();
    EXPECT_FALSE(rebound.contains("\"line\"")) << rebound.toStdString();
    const QString exported = ask(QStringLiteral("http://evil.example:%1/export.csv?report=day").arg(port));
    EXPECT_TRUE(exported.startsWith("421 ")) << exported.toStdString();
    // Asked by the page's own address, the same request is answered: the
    // browser would have let the stranger read it.
    const QString own = ask(QStringLiteral("http://127.0.0.1:%1/state.json").arg(port));
    EXPECT_TRUE(own.startsWith("200 {")) << own.toStdString();
    EXPECT_TRUE(own.contains("\"line\":\"hall\"")) << own.toStdString();
    reader.signal(SIGTERM);
    EXPECT_TRUE(reader.waitForExit(10000));
}

// A browser whose stream is refused because the client holds all it may
// (another tab, a squatter on the same address) shows it and, once a
// stream is free, is live again by itself.
TEST(LivePageStreams, APageRefusedAStreamComesBackWhenOneIsFree) {
    QString why;
    auto browser = HeadlessBrowser::Start(why, 800, 600);
    if (!browser) {
        GTEST_SKIP() << why.toStdString();
    }
    lornit::plant::LivePage page({{"hall", "/dev/ttyUSB0", 19200}, {7}, "", "/nonexistent/chart.min.js", {}});
    lornit::plant::HttpServer::Routes routes;
    page.addRoutes(routes);
    routes.checkHost = true;
    std::string error;
    auto server = lornit::plant::HttpServer::Start("127.0.0.1", 0, std::move(routes), error);
    ASSERT_TRUE(server) << error;
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < lornit::plant::HttpServer::kMaxStreamsPerClient; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QStringLiteral("127.0.0.1"), server->port());
        ASSERT_TRUE(s->waitForConnected(5000));
        s->write(QByteArray("GET /events HTTP/1.1\r\nHost: 127.0.0.1:") + QByteArray::number(server->port()) + "\r\n\r\n");
        s->waitForBytesWritten(5000);
        ASSERT_TRUE(s->waitForReadyRead(5000));
        ASSERT_TRUE(s->readAll().startsWith("HTTP/1.1 200")) << "stream " << i;
        held.push_back(std::move(s));
    }
    const QString session = browser->open(QStringLiteral("http://127.0.0.1:%1/").arg(server->port()));
    ASSERT_FALSE(session.isEmpty()) << browser->error.toStdString();
    const auto state = [&] { return browser->evaluate(session, "document.getElementById('connection').className").toString(); };
    QString shown;
    for (int i = 0; i < 100 && !shown.contains("lost"); ++i) {
        std::this_thread::sleep_for(50ms);
        shown = state();
    }
    EXPECT_TRUE(shown.contains("lost")) << shown.toStdString();
    held.clear();
    for (int i = 0; i < 300 && !shown.contains("live"); ++i) {
        std::this_thread::sleep_for(50ms);
        shown = state();
    }
    EXPECT_TRUE(shown.contains("live")) << "the page did not come back: " << shown.toStdString();
}
