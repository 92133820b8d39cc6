// The copy to a central PostgreSQL under the real programs: two lornit-read
// runs poll two lornit-sim lines on pseudo-terminals into their stores and
// copy them into a real server started by the test, which goes away for a
// while; one of them is killed with SIGKILL again and again. At the end the
// centre's day report is the two local ones, row by row. And what the
// centre refuses: bad URLs, a password on the command line, a wrong
// password, a schema from a newer program.
#include "tests/support/test_postgres.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using lornit::test::ChildProcess;
using lornit::test::RunTool;
using lornit::test::TestPostgres;
using lornit::test::ToolRun;
using lornit::test::ToolRunOptions;

// lornit-sim with devices at `addresses`; its pseudo-terminal's name.
QString StartSim(std::optional<ChildProcess>& sim, const QString& addresses) {
    sim.emplace(QStringLiteral(LORNIT_SIM_PATH), QStringList{"--address", addresses, "--baud", "19200"});
    if (!sim->started()) {
        return {};
    }
    QByteArray out;
    for (int i = 0; i < 100 && !out.contains('\n'); ++i) {
        sim->waitForOutput(100);
        out += sim->readOut();
    }
    return QString::fromUtf8(out.left(out.indexOf('\n')));
}

class CentralRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        credentials = dir.filePath("central.credentials");
        std::ofstream(credentials.toStdString()) << "username=" << lornit::test::kPostgresUser
                                                 << "\npassword=" << lornit::test::kPostgresPassword << "\n";
        QFile::setPermissions(credentials, QFile::ReadOwner | QFile::WriteOwner);
    }

    QStringList pollArgs(const QString& port, const QString& line, const QString& addresses) const {
        return {"--port", port, "--address", addresses, "--speed", "19200", "--line", line, "--json", "--store",
                store(line), "--interval", "50", "--attempts", "1", "--central", QString::fromStdString(pg.url()),
                "--central-credentials", credentials};
    }
    QString store(const QString& line) const { return dir.filePath(line + ".db"); }

    // A number the centre answers, or -1.
    long long centre(const std::string& query) {
        const ToolRun r = pg.sql(query);
        bool ok = false;
        const long long n = r.out.trimmed().toLongLong(&ok);
        return r.exitCode == 0 && ok ? n : -1;
    }
    // The readings the centre has of `line`.
    long long readings(const QString& line) {
        return centre("SELECT coalesce(sum(readings), 0) FROM lornit_quarter WHERE line = '" + line.toStdString() + "'");
    }
    // Waits, boundedly, until `done`.
    static bool WaitFor(const std::function<bool()>& done, int seconds = 120) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return true;
    }

    // A report's JSON lines, all at the same frozen instant (the covered
    // share of the current period is reckoned up to now).
    std::vector<std::string> report(const QStringList& source, const QString& frozen) {
        ToolRunOptions o;
        o.env = {{"TZ", "UTC"}};
        QStringList args{QStringLiteral(LORNIT_READ_PATH)};
        args << source << "--report" << "day" << "--json";
        const ToolRun r = RunTool("faketime", QStringList{frozen} + args, o);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        std::vector<std::string> rows;
        for (const QString& l : r.out.split('\n', Qt::SkipEmptyParts)) {
            rows.push_back(l.toStdString());
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    QTemporaryDir dir;
    TestPostgres pg;
    QString credentials;
};

TEST_F(CentralRunTest, TwoLinesThroughAnOutageAndKillsAddUpInTheCentreExactly) {
    std::optional<ChildProcess> simA;
    std::optional<ChildProcess> simB;
    const QString portA = StartSim(simA, "1-3");
    const QString portB = StartSim(simB, "1-2");
    ASSERT_FALSE(portA.isEmpty());
    ASSERT_FALSE(portB.isEmpty());
    ToolRunOptions keep;
    keep.stdoutFile = QStringLiteral("/dev/null");
    keep.diesWithTest = true;
    std::optional<ChildProcess> a;
    std::optional<ChildProcess> b;
    a.emplace(QStringLiteral(LORNIT_READ_PATH), pollArgs(portA, "hall-a", "1-3"), keep);
    b.emplace(QStringLiteral(LORNIT_READ_PATH), pollArgs(portB, "hall-b", "1-2"), keep);
    ASSERT_TRUE(WaitFor([&] { return readings("hall-a") > 0 && readings("hall-b") > 0; }))
        << pg.log() << QString::fromUtf8(a->readErr()).toStdString();

    // The centre goes away; the lines go on into their stores, and catch
    // up once it is back.
    pg.stop();
    const auto storeReadings = [&](const QString& line) {
        const ToolRun r = RunTool("sqlite3", {store(line), "SELECT coalesce(sum(readings), 0) FROM bucket"});
        return r.out.trimmed().toLongLong();
    };
    const long long before = storeReadings("hall-a");
    ASSERT_TRUE(WaitFor([&] { return storeReadings("hall-a") > before + 20 && storeReadings("hall-b") > 20; }));
    pg.start();
    ASSERT_TRUE(WaitFor([&] { return readings("hall-a") > before + 20; }));

    // Killed while it copies, and started again, several times.
    for (int kill = 0; kill < 4; ++kill) {
        const long long now = readings("hall-a");
        ASSERT_TRUE(WaitFor([&] { return readings("hall-a") > now; }));
        ASSERT_TRUE(a->signal(SIGKILL));
        ASSERT_TRUE(a->waitForExit(30000));
        a.emplace(QStringLiteral(LORNIT_READ_PATH), pollArgs(portA, "hall-a", "1-3"), keep);
    }
    const long long last = readings("hall-a");
    ASSERT_TRUE(WaitFor([&] { return readings("hall-a") > last; }));
    for (std::optional<ChildProcess>* p : {&a, &b}) {
        ASSERT_TRUE((*p)->signal(SIGTERM));
        ASSERT_TRUE((*p)->waitForExit(60000));
    }
    const std::string journalB = QString::fromUtf8(b->readErr()).toStdString();
    EXPECT_NE(journalB.find("the central database is away"), std::string::npos) << journalB;
    EXPECT_NE(journalB.find("the central database is back"), std::string::npos) << journalB;

    // Every quarter of every series once, no more, no less.
    for (const QString& line : {QStringLiteral("hall-a"), QStringLiteral("hall-b")}) {
        const ToolRun local = RunTool("sqlite3", {store(line), "SELECT count(*) FROM bucket"});
        EXPECT_EQ(centre("SELECT count(*) FROM lornit_quarter WHERE line = '" + line.toStdString() + "'"),
                  local.out.trimmed().toLongLong())
            << line.toStdString();
    }
    EXPECT_EQ(centre("SELECT count(*) FROM (SELECT line, address, series_started_ms, quarter_ms FROM lornit_quarter"
                     " GROUP BY 1, 2, 3, 4 HAVING count(*) > 1) twice"),
              0);

    const QString frozen = QDateTime::currentDateTimeUtc().addSecs(5).toString("yyyy-MM-dd HH:mm:ss");
    std::vector<std::string> local = report({"--store", store("hall-a")}, frozen);
    const std::vector<std::string> localB = report({"--store", store("hall-b")}, frozen);
    local.insert(local.end(), localB.begin(), localB.end());
    std::sort(local.begin(), local.end());
    ASSERT_GE(local.size(), 5u);
    const QStringList centreArgs{"--central", QString::fromStdString(pg.url()), "--central-credentials", credentials};
    EXPECT_EQ(report(centreArgs, frozen), local);
    // One line's, as its own store says.
    EXPECT_EQ(report(centreArgs + QStringList{"--line", "hall-b"}, frozen), localB);
}

// A schema a newer lornit-read made is left alone, and so is the store.
TEST_F(CentralRunTest, ANewerSchemaIsRefusedAndTheStoreIsUntouched) {
    std::optional<ChildProcess> sim;
    const QString port = StartSim(sim, "1");
    ASSERT_FALSE(port.isEmpty());
    const ToolRun first = RunTool(LORNIT_READ_PATH, pollArgs(port, "hall", "1") + QStringList{"--count", "3"});
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    ASSERT_GT(readings("hall"), 0);
    ASSERT_EQ(pg.sql("UPDATE lornit_schema SET version = 2").exitCode, 0);
    const auto bytes = [&](const QString& name) {
        QFile f(name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray db = bytes(store("hall"));
    const QByteArray wal = bytes(store("hall") + "-wal");

    const ToolRun again = RunTool(LORNIT_READ_PATH, pollArgs(port, "hall", "1") + QStringList{"--count", "3"});
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_TRUE(again.err.contains("schema version 2, made by a newer lornit-read; this one knows version 1"))
        << again.err.toStdString();
    EXPECT_TRUE(again.out.isEmpty()) << "nothing was read";
    EXPECT_EQ(bytes(store("hall")), db);
    EXPECT_EQ(bytes(store("hall") + "-wal"), wal);
    const ToolRun report = RunTool(LORNIT_READ_PATH, {"--central", QString::fromStdString(pg.url()),
                                                      "--central-credentials", credentials, "--report", "day"});
    EXPECT_EQ(report.exitCode, 2);
    EXPECT_TRUE(report.err.contains("made by a newer lornit-read")) << report.err.toStdString();
}

// What only the operator can mend: status 2, said on one line, before the
// port or the store is touched.
TEST_F(CentralRunTest, BadAddressesAndCredentialsAreUsageErrors) {
    std::optional<ChildProcess> sim;
    const QString simPort = StartSim(sim, "1");
    ASSERT_FALSE(simPort.isEmpty());
    const QString wrong = dir.filePath("wrong.credentials");
    std::ofstream(wrong.toStdString()) << "username=lornit\npassword=not-the-password\n";
    QFile::setPermissions(wrong, QFile::ReadOwner | QFile::WriteOwner);
    const std::string port = std::to_string(pg.port());
    struct Case {
        std::string url;
        QString credentials;
        const char* message;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1/plant", credentials, "is not a PostgreSQL URL"},
        {"postgresql://127.0.0.1:" + port + "/plant?nonsense=1", credentials, "is not a PostgreSQL URL"},
        {"postgresql://lornit:secret@127.0.0.1:" + port + "/plant", credentials,
         "no password in the URL (it would show in ps and in the journal); put it in a file given with "
         "--central-credentials, or in libpq's PGPASSWORD or ~/.pgpass"},
        {"postgresql://127.0.0.1:" + port + "/plant?password=secret", credentials, "no password in the URL"},
        {pg.url(), wrong, "password authentication failed for user \"lornit\""},
        {pg.url(), dir.filePath("missing.credentials"), "--central-credentials: "},
    };
    for (const Case& c : cases) {
        const QStringList central{"--central", QString::fromStdString(c.url), "--central-credentials", c.credentials};
        for (const QStringList& args :
             {central + QStringList{"--report", "day"},
              central + QStringList{"--port", simPort, "--store", store("x"), "--interval", "1000"}}) {
            const ToolRun r = RunTool(LORNIT_READ_PATH, args);
            EXPECT_EQ(r.exitCode, 2) << c.url << " " << args.join(' ').toStdString();
            EXPECT_TRUE(r.err.contains(c.message)) << c.url << ": " << r.err.toStdString();
        }
        EXPECT_FALSE(QFile::exists(store("x"))) << c.url;
    }
    EXPECT_EQ(centre("SELECT count(*) FROM lornit_quarter"), -1) << "nothing made the schema";
}

// --central-ca: TLS with the server's certificate and name checked; a
// certificate another CA signed is refused like a wrong password.
TEST(CentralTls, TheServersCertificateIsCheckedAgainstTheGivenCa) {
    TestPostgres pg(true);
    QTemporaryDir dir;
    const QString credentials = dir.filePath("central.credentials");
    std::ofstream(credentials.toStdString()) << "username=" << lornit::test::kPostgresUser
                                             << "\npassword=" << lornit::test::kPostgresPassword << "\n";
    QFile::setPermissions(credentials, QFile::ReadOwner | QFile::WriteOwner);
    const QString url = QString("postgresql://lornit@localhost:%1/plant").arg(pg.port());
    const auto report = [&](const std::string& ca) {
        return RunTool(LORNIT_READ_PATH, {"--central", url, "--central-credentials", credentials, "--central-ca",
                                          QString::fromStdString(ca), "--report", "day"});
    };
    const ToolRun good = report(pg.caFile());
    EXPECT_EQ(good.exitCode, 0) << good.err.toStdString();
    const ToolRun other = report(pg.otherCaFile());
    EXPECT_EQ(other.exitCode, 2);
    EXPECT_TRUE(other.err.contains("certificate verify failed")) << other.err.toStdString();
    const ToolRun missing = report(dir.filePath("none.crt").toStdString());
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_TRUE(missing.err.contains("--central-ca: ")) << missing.err.toStdString();
}

}  // namespace
