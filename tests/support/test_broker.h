// A real mosquitto broker on 127.0.0.1 for the tests, and a subscriber that
// records what arrives. The broker runs with a password file (user "plant",
// password "hall-2-secret") and persistence, so a subscriber's session and
// its queued QoS 1 messages survive a broker restart. The broker dies with
// the test process, whatever happens to it.
#pragma once

#include "tests/support/free_port.h"
#include "tests/support/tool_run.h"

#include <mosquitto.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace planttest {

inline constexpr const char* kUser = "plant";
inline constexpr const char* kPassword = "hall-2-secret";

using lornit::test::FreePort;

inline bool Accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Runs through the shell with all output discarded; the result is std::system's status, 0 when the
// command exited with 0.
inline int Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

struct BrokerOptions {
    bool tls = false;
    // The name the TLS certificate is made out to; "localhost" also names
    // 127.0.0.1.
    std::string certificateName = "localhost";
    // Written after the generated lines and before the TLS ones, so it must end in a newline
    // itself.
    std::string moreConfig;  // lines added to mosquitto.conf

    static BrokerOptions TlsFor(std::string name) {
        BrokerOptions o;
        o.tls = true;
        o.certificateName = std::move(name);
        return o;
    }
    static BrokerOptions Config(std::string lines) {
        BrokerOptions o;
        o.moreConfig = std::move(lines);
        return o;
    }
};

class TestBroker {
public:
    explicit TestBroker(bool tls = false) : TestBroker(tls ? BrokerOptions::TlsFor("localhost") : BrokerOptions()) {}
    explicit TestBroker(const BrokerOptions& options) : tls_(options.tls) {
        char pattern[] = "/tmp/lornit-broker-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so each broker gets a directory of its own for its
        // password file, config, persistence, logs and certificates.
        dir_ = ::mkdtemp(pattern);
        port_ = FreePort();
        // -c creates the password file; -b takes the password from the command line.
        EXPECT_EQ(Run("mosquitto_passwd -b -c " + dir_ + "/passwd " + kUser + " " + kPassword), 0);
        std::ofstream conf(dir_ + "/mosquitto.conf");
        conf << "listener " << port_ << " 127.0.0.1\n"
             << "allow_anonymous false\n"
             << "password_file " << dir_ << "/passwd\n"
             << "persistence true\n"
             << "persistence_location " << dir_ << "/\n"
             << "log_dest file " << dir_ << "/broker.log\n"
             << "log_type all\n";
        if (::geteuid() == 0) {
            conf << "user root\n";  // keep access to the test's files
        }
        conf << options.moreConfig;
        if (tls_) {
            MakeCertificates(options.certificateName);
            conf << "certfile " << dir_ << "/server.crt\n"
                 << "keyfile " << dir_ << "/server.key\n";
        }
        conf.close();
        start();
    }
    ~TestBroker() {
        // Stopped before the directory is removed, so the broker no longer writes into it.
        stop();
        std::filesystem::remove_all(dir_);
    }
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    int port() const { return port_; }
    // The TLS URL always names localhost, whatever certificateName is, while the plain one names
    // the address.
    std::string url() const { return (tls_ ? "mqtts://localhost:" : "mqtt://127.0.0.1:") + std::to_string(port_); }
    std::string caFile() const { return dir_ + "/ca.crt"; }
    const std::string& dir() const { return dir_; }
    std::string log() const {
        // Gives an empty string while the log does not exist.
        std::ifstream in(dir_ + "/broker.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    void start() {
        // A second start() without stop() fails the test; stop() resets process_, so the broker
        // can start again on the same port and directory.
        ASSERT_FALSE(process_.has_value());
        lornit::test::ToolRunOptions how;
        how.stdoutFile = QString::fromStdString(dir_ + "/broker.out");
        how.mergeStderr = true;
        how.appendToFiles = true;
        how.diesWithTest = true;
        process_.emplace(QStringLiteral("mosquitto"), QStringList{QStringLiteral("-c"),
                                                                  QString::fromStdString(dir_ + "/mosquitto.conf")},
                         std::move(how));
        ASSERT_TRUE(process_->started()) << "mosquitto: " << process_->errorString().toStdString();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polled every 20 ms for up to 10 s; a broker that exits, for example on a bad config
        // line, fails at once with its log. These ASSERTs return from start() only.
        while (!Accepts(port_)) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the broker did not start:\n" << log();
            ASSERT_TRUE(process_->running()) << "the broker ended:\n" << log();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // SIGTERM: the broker saves its persistence file and ends.
    void stop() {
        if (process_) {
            process_->signal(SIGTERM);
            // finish() kills the broker if it still runs after 5 s.
            process_->finish(5000);
            process_.reset();
        }
    }

private:
    // A self-signed P-256 CA valid two days signs a server key made out to `name`, with that name
    // as subjectAltName and, for localhost, also 127.0.0.1. With -nodes the keys are unencrypted,
    // so the broker needs no passphrase.
    void MakeCertificates(const std::string& name) {
        const std::string d = dir_ + "/";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        ASSERT_EQ(Run("openssl req -x509" + ec + "-keyout " + d + "ca.key -out " + d +
                      "ca.crt -days 2 -subj /CN=lornit-test-ca"), 0);
        ASSERT_EQ(Run("openssl req" + ec + "-keyout " + d + "server.key -out " + d +
                      "server.csr -subj /CN=" + name), 0);
        std::ofstream(d + "san.ext") << "subjectAltName=DNS:" << name
                                     << (name == "localhost" ? ",IP:127.0.0.1\n" : "\n");
        ASSERT_EQ(Run("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.crt -CAkey " + d +
                      "ca.key -CAcreateserial -days 2 -out " + d + "server.crt -extfile " + d + "san.ext"), 0);
    }

    bool tls_;
    std::string dir_;
    int port_ = 0;
    std::optional<lornit::test::ChildProcess> process_;
};

struct Received {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// Subscribes to `filter` with QoS 1 in a session the broker keeps (clean
// session off), so messages published while it reconnects wait for it.
class Subscriber {
public:
    // The client gets `this` as user data, which each callback casts back; the callbacks run on
    // the thread mosquitto_loop_start starts.
    Subscriber(const TestBroker& broker, std::string filter, std::string caFile = {})
        : filter_(std::move(filter)) {
        mosquitto_lib_init();
        // Together with the process id it makes each client id distinct, so each Subscriber gets a
        // session of its own on the broker.
        static int n = 0;
        const std::string id = "lornit-test-sub-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
        // The false turns clean session off.
        client_ = mosquitto_new(id.c_str(), false, this);
        mosquitto_username_pw_set(client_, kUser, kPassword);
        if (!caFile.empty()) {
            mosquitto_tls_set(client_, caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        }
        // A session the broker kept still holds the subscription; subscribing
        // again would deliver the retained messages a second time.
        mosquitto_connect_with_flags_callback_set(client_, [](mosquitto* m, void* self, int rc, int flags) {
            auto* s = static_cast<Subscriber*>(self);
            // Bit 0 of the flags says the broker kept the session; a refused connect or a kept
            // session skips the subscribe.
            if (rc == 0 && (flags & 1) == 0) {
                mosquitto_subscribe(m, nullptr, s->filter_.c_str(), 1);
            }
        });
        mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard lock(s->mutex_);
            // Set by any subscribe acknowledgement, including those sync() causes; the constructor
            // waits up to 10 s for the first.
            s->subscribed_ = true;
            s->cv_.notify_all();
        });
        mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard lock(s->mutex_);
            // The payload is copied by its length, as it need not end in a null byte; notify_all
            // wakes waitFor.
            s->messages_.push_back({m->topic, std::string(static_cast<const char*>(m->payload),
                                                          static_cast<std::size_t>(m->payloadlen)),
                                    m->retain});
            s->cv_.notify_all();
        });
        // Reconnects every second with no backoff, so after a broker restart the session resumes
        // within about a second.
        mosquitto_reconnect_delay_set(client_, 1, 1, false);
        // With a CA file it connects to localhost, the name the certificate carries; 30 is the
        // keepalive in seconds.
        const std::string host = caFile.empty() ? "127.0.0.1" : "localhost";
        EXPECT_EQ(mosquitto_connect(client_, host.c_str(), broker.port(), 30), MOSQ_ERR_SUCCESS);
        mosquitto_loop_start(client_);
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return subscribed_; }));
    }
    ~Subscriber() {
        // The loop thread is stopped before destroy frees the client its callbacks use.
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
    }

    // Waits until `done` holds for what arrived (or 30 s pass) and returns
    // everything that arrived.
    std::vector<Received> waitFor(const std::function<bool(const std::vector<Received>&)>& done,
                                  std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        // The predicate runs under the lock at each notify and on timeout; the copy comes back
        // either way, so the caller checks it again.
        cv_.wait_for(lock, limit, [&] { return done(messages_); });
        return messages_;
    }
    // Returns once the broker has handled everything this subscriber sent
    // before (its acknowledgements included): a message of its own makes
    // the round trip.
    void sync() {
        // A numbered topic per call, so each sync waits for its own message, which then stays in
        // messages_ like any other.
        const std::string topic = "sync/" + std::to_string(++syncs_);
        mosquitto_subscribe(client_, nullptr, topic.c_str(), 1);
        mosquitto_publish(client_, nullptr, topic.c_str(), 1, "s", 1, false);
        waitFor([&](const auto& all) {
            for (const Received& r : all) {
                if (r.topic == topic) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<Received> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // Publishes as another client of the broker would (QoS 1).
    void publish(const std::string& topic, const std::string& payload, bool retain = false) {
        // Goes out on this subscriber's own connection, so a topic matching its filter comes back
        // to it too.
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
    }

private:
    std::string filter_;
    mosquitto* client_ = nullptr;
    // Guards subscribed_ and messages_, which the network thread writes.
    std::mutex mutex_;
    std::condition_variable cv_;
    bool subscribed_ = false;
    int syncs_ = 0;
    std::vector<Received> messages_;
};

// Messages on `topic` among `all`, in arrival order.
inline std::vector<std::string> On(const std::vector<Received>& all, const std::string& topic) {
    std::vector<std::string> out;
    for (const Received& r : all) {
        if (r.topic == topic) {
            out.push_back(r.payload);
        }
    }
    return out;
}

}  // namespace planttest
