// A real PostgreSQL server for the tests, on 127.0.0.1 at a free port, in a
// folder of its own, with password (SCRAM) authentication: the user
// "lornit" with the password kPostgresPassword, and a database "plant".
// PostgreSQL refuses to run as root; a test run as root runs it as the
// system's "postgres" user. The server dies with the test process,
// whatever happens to it, and the folder goes with the fixture.
#pragma once

#include "tests/support/free_port.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace lornit::test {

inline constexpr const char* kPostgresUser = "lornit";
inline constexpr const char* kPostgresPassword = "central-secret-7";
inline constexpr const char* kPostgresBin = "/usr/lib/postgresql/15/bin/";

class TestPostgres {
public:
    // With `tls`, the server also takes TLS, with a certificate for
    // localhost and 127.0.0.1 signed by caFile().
    explicit TestPostgres(bool tls = false) : tls_(tls) { make(); }
    // The folder, the cluster and the database, the server started.
    void make() {
        char pattern[] = "/tmp/lornit-pg-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        port_ = FreePort();
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("postgres");
            if (!pw) {
                ADD_FAILURE() << "no user postgres to run the server as";
                return;
            }
            uid_ = static_cast<int>(pw->pw_uid);
            gid_ = static_cast<int>(pw->pw_gid);
            EXPECT_EQ(::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
        std::ofstream(dir_ + "/pw") << kPostgresPassword << "\n";
        if (uid_ >= 0) {
            EXPECT_EQ(::chown((dir_ + "/pw").c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)), 0);
        }
        if (tls_) {
            makeCertificates();
        }
        ToolRunOptions as = asServer();
        as.timeoutMs = 120000;
        const ToolRun init = RunTool(QString::fromStdString(std::string(kPostgresBin) + "initdb"),
                                     {"-D", QString::fromStdString(data()), "-U", kPostgresUser,
                                      "--auth=scram-sha-256", "--pwfile", QString::fromStdString(dir_ + "/pw"),
                                      "--locale=C", "-E", "UTF8", "--no-sync"},
                                     as);
        ASSERT_EQ(init.exitCode, 0) << init.out.toStdString() << init.err.toStdString();
        start();
        const ToolRun made = sql("CREATE DATABASE plant", "postgres");
        ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    }
    ~TestPostgres() {
        stop();
        std::filesystem::remove_all(dir_);
    }
    TestPostgres(const TestPostgres&) = delete;
    TestPostgres& operator=(const TestPostgres&) = delete;

    int port() const { return port_; }
    // Without the password, which the programs get otherwise.
    std::string url() const { return "postgresql://" + std::string(kPostgresUser) + "@127.0.0.1:" + std::to_string(port_) + "/plant"; }
    std::string log() const {
        std::ifstream in(dir_ + "/server.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    void start() {
        ASSERT_FALSE(process_.has_value());
        ToolRunOptions how = asServer();
        how.stdoutFile = QString::fromStdString(dir_ + "/server.log");
        how.mergeStderr = true;
        how.appendToFiles = true;
        how.diesWithTest = true;
        QStringList args{"-D", QString::fromStdString(data()), "-p", QString::number(port_), "-k",
                         QString::fromStdString(dir_), "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off"};
        if (tls_) {
            args << "-c" << "ssl=on" << "-c" << QString::fromStdString("ssl_cert_file=" + dir_ + "/server.crt") << "-c"
                 << QString::fromStdString("ssl_key_file=" + dir_ + "/server.key");
        }
        process_.emplace(QString::fromStdString(std::string(kPostgresBin) + "postgres"), args, std::move(how));
        ASSERT_TRUE(process_->started()) << "postgres: " << process_->errorString().toStdString();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sql("SELECT 1", "postgres").exitCode != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the server did not start:\n" << log();
            ASSERT_TRUE(process_->running()) << "the server ended:\n" << log();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // A fast shutdown: the clients are cut off, as when the server goes.
    void stop() {
        if (process_) {
            process_->signal(SIGINT);
            process_->finish(60000);
            process_.reset();
        }
    }

    // psql's unaligned rows for `query` (with the password).
    ToolRun sql(const std::string& query, const std::string& database = "plant") const {
        ToolRunOptions o;
        o.env = {{"PGPASSWORD", kPostgresPassword}, {"PGCONNECT_TIMEOUT", "5"}};
        return RunTool("psql", {"-X", "-q", "-At", "-h", "127.0.0.1", "-p", QString::number(port_), "-U", kPostgresUser,
                                "-d", QString::fromStdString(database), "-v", "ON_ERROR_STOP=1", "-c",
                                QString::fromStdString(query)},
                       o);
    }

    std::string caFile() const { return dir_ + "/ca.crt"; }
    // A CA that signed nothing of the server's.
    std::string otherCaFile() const { return dir_ + "/other-ca.crt"; }

private:
    static int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
    void makeCertificates() {
        const std::string d = dir_ + "/";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        ASSERT_EQ(Shell("openssl req -x509" + ec + "-keyout " + d + "ca.key -out " + d +
                        "ca.crt -days 2 -subj /CN=lornit-test-ca"), 0);
        ASSERT_EQ(Shell("openssl req -x509" + ec + "-keyout " + d + "other-ca.key -out " + d +
                        "other-ca.crt -days 2 -subj /CN=lornit-other-ca"), 0);
        ASSERT_EQ(Shell("openssl req" + ec + "-keyout " + d + "server.key -out " + d + "server.csr -subj /CN=localhost"), 0);
        std::ofstream(d + "san.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        ASSERT_EQ(Shell("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.crt -CAkey " + d +
                        "ca.key -CAcreateserial -days 2 -out " + d + "server.crt -extfile " + d + "san.ext"), 0);
        // The server takes a key only its own user can read.
        ASSERT_EQ(::chmod((d + "server.key").c_str(), 0600), 0);
        if (uid_ >= 0) {
            ASSERT_EQ(::chown((d + "server.key").c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)), 0);
            ASSERT_EQ(::chown((d + "server.crt").c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)), 0);
        }
    }

    std::string data() const { return dir_ + "/data"; }
    ToolRunOptions asServer() const {
        ToolRunOptions o;
        o.asUid = uid_;
        o.asGid = gid_;
        return o;
    }

    bool tls_ = false;
    std::string dir_;
    int port_ = 0;
    int uid_ = -1;
    int gid_ = -1;
    std::optional<ChildProcess> process_;
};

}  // namespace lornit::test
