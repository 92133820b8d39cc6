// What a polling run's HTTP side keeps up while its clients misbehave, with
// the real program, simulated devices, sockets the test opens itself and a
// real Prometheus: idle event streams and clients that trickle their
// request a byte at a time do not keep the page or the scrapes out; an
// export is bounded by the rows it makes and runs one at a time off the
// server's thread; --report is bounded the same way unless its span is
// given in full, and then made a few thousand rows at a time. Latencies and memory are
// measured and printed (docs/performance.md has the figures); the
// assertions hold on a busy machine.
#include "simulator/sim_host.h"
#include "tests/support/free_port.h"
#include "tests/support/tool_run.h"

#include "plant/record/device_tracker.h"
#include "plant/store/totals_store.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

using lornit::sim::DeviceState;
using lornit::sim::HostOptions;
using lornit::sim::SimHost;
using lornit::test::ChildProcess;
using lornit::test::FreePort;
using namespace std::chrono_literals;

namespace {

// A TCP connection to 127.0.0.1:`port` from the loopback address `from`
// (127.0.0.0/8 is all this machine's), non-blocking; -1 when it fails.
// `wait` false: the connection may still be under way (a squatter does not
// wait for a server that lets it queue).
int Connect(int port, const char* from = "127.0.0.1", bool wait = true) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && (wait || errno != EINPROGRESS))) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

struct Answer {
    int status = 0;  // 0: none, or not whole in time
    std::string head;
    std::string body;
    double ms = 0;
};

// One GET, the answer read to its end (its Content-Length) within
// `timeoutMs`.
Answer Get(int port, const std::string& target, const std::string& host, int timeoutMs = 10000) {
    Answer a;
    const auto start = std::chrono::steady_clock::now();
    const int fd = Connect(port);
    if (fd < 0) {
        return a;
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    const auto until = start + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(1, left.count()))) <= 0) {
            continue;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        got.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    a.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos || got.rfind("HTTP/1.1 ", 0) != 0) {
        return a;
    }
    a.head = got.substr(0, end + 2);
    a.body = got.substr(end + 4);
    static const QRegularExpression length(QStringLiteral("\r\nContent-Length: ([0-9]+)\r\n"));
    const auto m = length.match(QString::fromStdString(a.head));
    if (m.hasMatch() && m.captured(1).toULongLong() == a.body.size()) {
        a.status = std::stoi(got.substr(9, 3));
    }
    return a;
}

std::int64_t RssKb(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').front().toLongLong();
        }
    }
    return 0;
}

struct Figures {
    std::vector<double> ms;
    void add(double v) { ms.push_back(v); }
    std::string text() {
        if (ms.empty()) {
            return "none";
        }
        std::sort(ms.begin(), ms.end());
        char out[160];
        std::snprintf(out, sizeof out, "%zu answers: median %.1f ms, 90th %.1f ms, max %.1f ms", ms.size(),
                      ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
        return out;
    }
};

// The store an old run left: devices 1 to 3 of the line hall read `days`
// days ago and yesterday, so the store knows them from then on.
void WriteHistory(const QString& path, int days) {
    std::string error;
    auto store = lornit::plant::TotalsStore::Open(path.toStdString(), lornit::plant::TotalsStore::Mode::Write, error);
    ASSERT_TRUE(store) << error;
    lornit::plant::DeviceTracker tracker({"hall", "/dev/ttyUSB0", 19200});
    const auto now = lornit::plant::WallClock::now();
    for (const int back : {days, 1}) {
        const auto at = now - std::chrono::hours(24) * back;
        for (std::uint8_t a = 1; a <= 3; ++a) {
            lornit::Reading r;
            r.countsRead = r.statusRead = r.limitsRead = true;
            r.counts[0] = 1000u * a + static_cast<std::uint32_t>(days - back);
            std::vector<lornit::plant::LampEvent> events;
            store->add(tracker.add(a, r, lornit::plant::SteadyClock::time_point{} + at.time_since_epoch(), at, events));
        }
        ASSERT_TRUE(store->commit(error)) << error;
    }
}

// 96 shifts a day, one every quarter of an hour: the most periods a day
// can have.
QString QuarterShifts() {
    QStringList starts;
    for (int q = 0; q < 96; ++q) {
        starts << QStringLiteral("%1:%2").arg(q / 4, 2, 10, QLatin1Char('0')).arg(q % 4 * 15, 2, 10, QLatin1Char('0'));
    }
    return starts.join(QLatin1Char(','));
}

class ServingLimitsTest : public ::testing::Test {
protected:
    ServingLimitsTest() : host(HostOptions{.pacing = false, .addresses = {1, 2, 3}}) {}
    ~ServingLimitsTest() override {
        if (reader && reader->running()) {
            reader->signal(SIGTERM);
            reader->finish(10000);
        }
    }

    // lornit-read polling devices 1 to 3 with the page and the metrics at
    // one address; the port once it listens, 0 when it does not.
    int startReader(QStringList more = {}) {
        const int port = FreePort();
        const QString at = QStringLiteral("127.0.0.1:%1").arg(port);
        reader.emplace(QStringLiteral(LORNIT_READ_PATH),
                       QStringList{"--port", QString::fromStdString(host.path()), "--address", "1-3", "--line", "hall",
                                   "--attempts", "3", "--reply-timeout", "100", "--interval", "200", "--json",
                                   "--http", at, "--metrics", at} +
                           more,
                       lornit::test::ToolRunOptions{.stdoutFile = QProcess::nullDevice()});
        if (!reader->started()) {
            return 0;
        }
        for (int i = 0; i < 100; ++i) {
            reader->waitForOutput(100);
            err += QString::fromUtf8(reader->readErr());
            if (err.contains(QStringLiteral("live page at"))) {
                return port;
            }
        }
        ADD_FAILURE() << "the page never listened: " << err.toStdString();
        return 0;
    }

    SimHost host;
    std::optional<ChildProcess> reader;
    QString err;
};

// Clients that hold what they can: event streams that never read, and
// connections that trickle a request a byte every three seconds, each
// opened again as soon as the server lets it go. From addresses of their
// own, so that the page's clients (127.0.0.1) share nothing with them.
class Squatters {
public:
    Squatters(int port, int streams, int slow) : port_(port) {
        for (int i = 0; i < streams; ++i) {
            slots_.push_back({true, -1, 0, {}, 2 + i % 8});
        }
        for (int i = 0; i < slow; ++i) {
            slots_.push_back({false, -1, 0, {}, 10 + i % 7});
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Squatters() {
        stop_ = true;
        thread_.join();
        for (Slot& s : slots_) {
            if (s.fd >= 0) {
                ::close(s.fd);
            }
        }
    }
    int reopened() const { return reopened_; }

private:
    struct Slot {
        bool stream;
        int fd;
        std::size_t sent;
        std::chrono::steady_clock::time_point next;
        int from;  // 127.0.0.<from>
    };

    void run() {
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        const std::string streamRequest = "GET /events HTTP/1.1\r\n" + host + "\r\n";
        const std::string slowRequest = "GET / HTTP/1.1\r\n" + host + "User-Agent: slow\r\n\r\n";
        // Bounded: the test needs well under a minute of it.
        const auto end = std::chrono::steady_clock::now() + 90s;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            const auto now = std::chrono::steady_clock::now();
            for (Slot& s : slots_) {
                if (s.fd >= 0) {
                    char c[4096];
                    // A stream never reads; a slow client notices the close.
                    const ssize_t n = s.stream ? 1 : ::recv(s.fd, c, sizeof c, MSG_PEEK);
                    pollfd p{s.fd, POLLRDHUP, 0};
                    if (n == 0 || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)) {
                        ::close(s.fd);
                        s.fd = -1;
                        ++reopened_;
                    }
                }
                if (s.fd < 0) {
                    const std::string from = "127.0.0." + std::to_string(s.from);
                    s.fd = Connect(port_, from.c_str(), false);
                    s.sent = 0;
                    s.next = now;
                }
                if (s.fd < 0 || now < s.next) {
                    continue;
                }
                // A stream asks in one piece, once connected; a slow
                // client sends a byte every three seconds.
                const std::string& request = s.stream ? streamRequest : slowRequest;
                const std::size_t n = s.stream ? request.size() - s.sent : std::min<std::size_t>(1, request.size() - s.sent);
                if (n > 0) {
                    const ssize_t sent = ::send(s.fd, request.data() + s.sent, n, MSG_NOSIGNAL);
                    if (sent > 0) {
                        s.sent += static_cast<std::size_t>(sent);
                        s.next = s.stream ? now : now + 3s;
                    }
                }
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    int port_;
    std::vector<Slot> slots_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};

}  // namespace

TEST_F(ServingLimitsTest, IdleStreamsAndSlowClientsLeaveThePageAndTheScrapesAnswered) {
    const QString prometheus = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
    if (prometheus.isEmpty()) {
        GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
    }
    const int port = startReader();
    ASSERT_NE(port, 0);
    const std::string hostHeader = "127.0.0.1:" + std::to_string(port);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const int webPort = FreePort();
    std::ofstream(dir.filePath("prometheus.yml").toStdString())
        << "global:\n  scrape_interval: 2s\n  scrape_timeout: 2s\n"
        << "scrape_configs:\n  - job_name: lornit\n    static_configs:\n      - targets: ['127.0.0.1:" << port
        << "']\n";
    ChildProcess server(prometheus,
                        {"--config.file=" + dir.filePath("prometheus.yml"), "--storage.tsdb.path=" + dir.filePath("data"),
                         QString("--web.listen-address=127.0.0.1:%1").arg(webPort)},
                        {.stdoutFile = QProcess::nullDevice(), .stderrFile = QProcess::nullDevice()});
    ASSERT_TRUE(server.started());
    const auto query = [webPort](const QString& q) {
        const Answer a = Get(webPort, "/api/v1/query?query=" + QUrl::toPercentEncoding(q).toStdString(),
                             "127.0.0.1:" + std::to_string(webPort));
        return QJsonDocument::fromJson(QByteArray::fromStdString(a.body)).object()["data"].toObject()["result"].toArray();
    };
    bool scraping = false;
    for (int i = 0; i < 300 && !scraping; ++i) {
        std::this_thread::sleep_for(100ms);
        scraping = !query(QStringLiteral("up{job=\"lornit\"}")).isEmpty();
    }
    ASSERT_TRUE(scraping) << "Prometheus never scraped the run";

    Figures page;
    Figures metrics;
    int pageOk = 0;
    int metricsOk = 0;
    int reopened = 0;
    const auto attackStart = std::chrono::steady_clock::now();
    {
        Squatters squatters(port, 64, 70);
        // Until every slow client has been let go at least once.
        std::this_thread::sleep_for(7s);
        for (int i = 0; i < 20; ++i) {
            const Answer p = Get(port, "/", hostHeader);
            page.add(p.ms);
            pageOk += p.status == 200 && p.body.find("</html>") != std::string::npos ? 1 : 0;
            const Answer m = Get(port, "/metrics", hostHeader);
            metrics.add(m.ms);
            metricsOk += m.status == 200 && m.body.find("lornit_device_up{") != std::string::npos ? 1 : 0;
            std::this_thread::sleep_for(500ms);
        }
        reopened = squatters.reopened();
    }
    const auto attackSeconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - attackStart).count();
    // Prometheus's own record of its scrapes while the squatters held on.
    const QString window = QStringLiteral("[%1s]").arg(attackSeconds - 1);
    const QJsonArray up = query(QStringLiteral("up{job=\"lornit\"}") + window);
    const QJsonArray took = query(QStringLiteral("scrape_duration_seconds{job=\"lornit\"}") + window);
    int scrapes = 0;
    int scrapesUp = 0;
    for (const QJsonValue& v : up.isEmpty() ? QJsonArray() : up[0].toObject()["values"].toArray()) {
        ++scrapes;
        scrapesUp += v.toArray()[1].toString() == QStringLiteral("1") ? 1 : 0;
    }
    Figures scrapeMs;
    for (const QJsonValue& v : took.isEmpty() ? QJsonArray() : took[0].toObject()["values"].toArray()) {
        scrapeMs.add(v.toArray()[1].toString().toDouble() * 1000);
    }
    server.signal(SIGTERM);
    server.waitForExit(20000);

    std::printf("page GET /: %s\nGET /metrics: %s\nPrometheus: %d of %d scrapes up; scrape durations: %s\n"
                "squatters let go and reconnected: %d\n",
                page.text().c_str(), metrics.text().c_str(), scrapesUp, scrapes, scrapeMs.text().c_str(), reopened);
    EXPECT_EQ(pageOk, 20);
    EXPECT_EQ(metricsOk, 20);
    EXPECT_GE(scrapes, 6);
    EXPECT_EQ(scrapesUp, scrapes);
    // The deadline and the stream cap did let them go (and they came back).
    EXPECT_GE(reopened, 70);
    EXPECT_TRUE(reader->running()) << err.toStdString();
}

TEST_F(ServingLimitsTest, ExportsAreBoundedByTheirRowsAndMadeOneAtATimeBesideThePage) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString store = dir.filePath("hall.db");
    WriteHistory(store, 380);
    const int port = startReader({"--store", store});
    ASSERT_NE(port, 0);
    const std::string hostHeader = "127.0.0.1:" + std::to_string(port);
    const std::string shifts = QUrl::toPercentEncoding(QuarterShifts()).toStdString();
    const QDate today = QDate::currentDate();
    const auto exportOf = [&](int days) {
        return "/export.csv?report=shift&shifts=" + shifts +
               "&from=" + today.addDays(-days).toString(Qt::ISODate).toStdString();
    };
    // 380 days of 96 shifts of 3 devices: about 110 000 rows, refused at
    // once (it took seconds of the server's thread, and all its memory).
    const Answer refused = Get(port, exportOf(379), hostHeader, 30000);
    EXPECT_EQ(refused.status, 400) << refused.head << refused.body;
    EXPECT_NE(refused.body.find("at most 20000"), std::string::npos) << refused.body;
    std::printf("a refused export: %.1f ms\n", refused.ms);

    std::this_thread::sleep_for(1s);
    const std::int64_t idleKb = RssKb(reader->pid());
    // 60 days of them, about 17 000 rows, again and again from two clients.
    std::atomic<bool> looping{true};
    std::mutex mutex;
    int made = 0;
    int busy = 0;
    std::vector<std::string> wrong;
    Figures exportMs;
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c) {
        clients.emplace_back([&] {
            const auto end = std::chrono::steady_clock::now() + 60s;
            while (looping && std::chrono::steady_clock::now() < end) {
                const Answer a = Get(port, exportOf(60), hostHeader, 30000);
                std::lock_guard lock(mutex);
                if (a.status == 200 && a.body.rfind("period_start,period_end,line,address,covered,", 0) == 0) {
                    ++made;
                    exportMs.add(a.ms);
                } else if (a.status == 503 && a.head.find("\r\nRetry-After: 5\r\n") != std::string::npos) {
                    ++busy;
                    std::this_thread::sleep_for(100ms);
                } else {
                    wrong.push_back(a.head + a.body.substr(0, 200));
                }
            }
        });
    }
    Figures page;
    Figures metrics;
    int pageOk = 0;
    int metricsOk = 0;
    std::int64_t peakKb = 0;
    for (int i = 0; i < 20; ++i) {
        const Answer p = Get(port, "/", hostHeader);
        page.add(p.ms);
        pageOk += p.status == 200 && p.body.find("</html>") != std::string::npos ? 1 : 0;
        const Answer m = Get(port, "/metrics", hostHeader);
        metrics.add(m.ms);
        metricsOk += m.status == 200 && m.body.find("lornit_device_up{") != std::string::npos ? 1 : 0;
        peakKb = std::max(peakKb, RssKb(reader->pid()));
        std::this_thread::sleep_for(500ms);
    }
    looping = false;
    for (std::thread& t : clients) {
        t.join();
    }
    std::printf("exports: %d made (%s), %d told to come back; page GET /: %s; GET /metrics: %s; "
                "VmRSS %lld kB idle, %lld kB at most while exporting\n",
                made, exportMs.text().c_str(), busy, page.text().c_str(), metrics.text().c_str(),
                static_cast<long long>(idleKb), static_cast<long long>(peakKb));
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_GE(made, 1);
    EXPECT_EQ(pageOk, 20);
    EXPECT_EQ(metricsOk, 20);
    EXPECT_TRUE(reader->running()) << err.toStdString();
}

// --report on the command line: a span left open is bounded like the
// page's export; one given in full is made a few thousand rows at a time, and a --to
// before the first period is a usage error.
TEST(ReportBounds, AnOpenSpanIsBoundedAFullOneIsMadeAndAnEmptyOneIsAUsageError) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString store = dir.filePath("hall.db");
    WriteHistory(store, 380);
    const QDate today = QDate::currentDate();
    const auto report = [&](QStringList more) {
        lornit::test::ToolRunOptions how;
        how.timeoutMs = 120000;
        return lornit::test::RunTool(QStringLiteral(LORNIT_READ_PATH),
                                     QStringList{"--store", store, "--report", "hour"} + more, how);
    };
    struct Case {
        QStringList args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        // 380 days of hours of 3 devices: about 27 000 rows.
        {{"--from", today.addDays(-379).toString(Qt::ISODate)}, 2, "give both --from and --to"},
        {{"--to", "1900-01-01"}, 2, "from is after to"},
        {{"--report", "day", "--to", "1900-01-01"}, 2, "from is after to"},
        {{"--from", today.addDays(-30).toString(Qt::ISODate)}, 0, ""},
    };
    for (const Case& c : cases) {
        const auto run = report(c.args);
        EXPECT_EQ(run.exitCode, c.status) << c.args.join(' ').toStdString() << ": " << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QString::fromLatin1(c.says))) << run.err.toStdString();
        if (c.status != 0) {
            EXPECT_TRUE(run.out.isEmpty()) << "no header for a report not made";
        }
    }
    // Two centuries given in full: the rows of the store's own span, as
    // that span asked for by itself gives them; made, not refused.
    const auto all = report({"--from", "1970-01-01", "--to", "2100-01-01"});
    const auto own = report({"--from", today.addDays(-381).toString(Qt::ISODate), "--to",
                             today.addDays(1).toString(Qt::ISODate)});
    EXPECT_EQ(all.exitCode, 0) << all.err.toStdString();
    const qsizetype rows = all.out.count('\n');
    EXPECT_GT(rows, 3 * 24 * 379);
    EXPECT_EQ(all.out, own.out);
}
