// lornit-read polling a whole bus and publishing it: the real program, a
// pseudo-terminal with several simulated devices on it, and a real
// mosquitto broker on 127.0.0.1.
#include "plant/publish/ha_discovery.h"
#include "plant/publish/mqtt_config.h"
#include "simulator/sim_host.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_broker.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <map>
#include <set>

using lornit::sim::DeviceModel;
using lornit::sim::DeviceState;
using lornit::sim::HostOptions;
using lornit::sim::Match;
using lornit::sim::RequestKind;
using lornit::sim::SimHost;
using namespace planttest;
using namespace std::chrono_literals;
namespace faults = lornit::sim::faults;

namespace {

constexpr std::uint8_t kAddresses[] = {1, 5, 7};

// Device a, channel c starts at a*10^6 + c*1000 and grows by (c+1)*a per step.
std::uint32_t Base(std::uint8_t a, std::size_t c) { return a * 1'000'000u + static_cast<std::uint32_t>(c) * 1000u; }
std::uint32_t Step(std::uint8_t a, std::size_t c) { return static_cast<std::uint32_t>(c + 1) * a; }

using lornit::test::ChildProcess;
using lornit::test::ToolRun;

class BusTest : public ::testing::Test {
protected:
    BusTest() : host(HostOptions{.pacing = false, .addresses = {kAddresses[0], kAddresses[1], kAddresses[2]}}) {
        for (std::size_t i = 0; i < 3; ++i) {
            const std::uint8_t a = kAddresses[i];
            devices.push_back(&host.device(a));
            devices[i]->update([a](DeviceState& s) {
                for (std::size_t c = 0; c < 16; ++c) {
                    s.counts[c] = Base(a, c);
                }
            });
        }
    }
    ~BusTest() override {
        growing = false;
        if (grower.joinable()) {
            grower.join();
        }
    }

    // Every device's counts grow by one step every 20 ms, all channels at once.
    void grow() {
        grower = std::thread([this] {
            while (growing) {
                std::this_thread::sleep_for(20ms);
                for (std::size_t i = 0; i < devices.size(); ++i) {
                    const std::uint8_t a = kAddresses[i];
                    devices[i]->update([a](DeviceState& s) {
                        for (std::size_t c = 0; c < 16; ++c) {
                            s.counts[c] += Step(a, c);
                        }
                    });
                }
            }
        });
    }

    QStringList args(const TestBroker* broker, QStringList more) const {
        QStringList a{"--port", QString::fromStdString(host.path()), "--address", "1,5,7", "--speed", "19200",
                      "--attempts", "1", "--reply-timeout", "20"};
        if (broker != nullptr) {
            a << "--mqtt" << QString::fromStdString(broker->url()) << "--mqtt-prefix" << "plant/test";
        }
        return a + more;
    }
    std::string topic(std::uint8_t address, const char* leaf) const {
        return "plant/test/" + lornit::plant::TopicLevel(host.path()) + "/" + std::to_string(address) + "/" + leaf;
    }
    std::string processTopic(const char* leaf) const {
        return "plant/test/" + lornit::plant::TopicLevel(host.path()) + "/" + leaf;
    }

    // lornit-read polling, with the broker's user and password in its
    // environment unless told otherwise.
    ChildProcess start(const QStringList& arguments, bool credentials = true) {
        lornit::test::ToolRunOptions how;
        if (credentials) {
            how.env = {{"LORNIT_MQTT_USERNAME", kUser}, {"LORNIT_MQTT_PASSWORD", kPassword}};
        }
        ChildProcess p(QStringLiteral(LORNIT_READ_PATH), arguments, std::move(how));
        EXPECT_TRUE(p.started()) << p.errorString().toStdString();
        return p;
    }
    ToolRun run(const QStringList& arguments, bool credentials = true) {
        return start(arguments, credentials).finish(kRunMs);
    }

    static constexpr int kRunMs = 60000;  // what a run may take before it is killed

    SimHost host;
    std::vector<DeviceModel*> devices;
    std::atomic<bool> growing{true};
    std::thread grower;
};

QJsonObject Json(const std::string& s) { return QJsonDocument::fromJson(QByteArray::fromStdString(s)).object(); }

std::vector<QJsonObject> JsonOn(const std::vector<Received>& all, const std::string& topic) {
    std::vector<QJsonObject> out;
    for (const std::string& p : On(all, topic)) {
        out.push_back(Json(p));
    }
    return out;
}

// The sequence numbers in arrival order with repeats of an earlier one
// (QoS 1 resends) taken out; `repeats` counts those.
std::vector<qint64> FirstArrivals(const std::vector<QJsonObject>& readings, int& repeats) {
    std::vector<qint64> out;
    repeats = 0;
    for (const QJsonObject& o : readings) {
        const qint64 seq = o["seq"].toInteger();
        if (!out.empty() && seq <= out.back()) {
            ++repeats;
            continue;
        }
        out.push_back(seq);
    }
    return out;
}

std::vector<qint64> OneTo(qint64 n) {
    std::vector<qint64> v;
    for (qint64 i = 1; i <= n; ++i) {
        v.push_back(i);
    }
    return v;
}

TEST_F(BusTest, ThreeDevicesArriveOnTheirTopicsWithExactCountsAndRates) {
    TestBroker broker;
    Subscriber sub(broker, "plant/test/#");
    grow();
    const ToolRun r = run(args(&broker, {"--interval", "100", "--count", "6"}));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    const auto all = sub.waitFor([&](const auto& got) { return On(got, topic(7, "state")).size() >= 6; });
    for (const std::uint8_t a : kAddresses) {
        const auto states = JsonOn(all, topic(a, "state"));
        ASSERT_EQ(states.size(), 6u) << int(a);
        for (std::size_t i = 0; i < states.size(); ++i) {
            const QJsonObject& s = states[i];
            EXPECT_EQ(s["address"].toInt(), a);
            EXPECT_EQ(s["seq"].toInteger(), static_cast<qint64>(i + 1));
            EXPECT_EQ(s["result"].toInt(), 0);
            EXPECT_EQ(s["port"].toString().toStdString(), host.path());
            // The counts are one state of the device: the same number of
            // steps on every channel.
            const QJsonArray counts = s["counts"].toArray();
            const qint64 steps = (counts[0].toInteger() - Base(a, 0)) / Step(a, 0);
            for (std::size_t c = 0; c < 16; ++c) {
                EXPECT_EQ(counts[int(c)].toInteger(), Base(a, c) + steps * Step(a, c)) << int(a) << " ch " << c;
            }
            if (i == 0) {
                EXPECT_TRUE(s["rates"].toArray()[0].isNull());
                continue;
            }
            // Each rate is the counts' rise over the time between the two
            // readings' counts.
            const QJsonArray before = states[i - 1]["counts"].toArray();
            const double seconds = s["rate_interval_s"].toDouble();
            EXPECT_GT(seconds, 0.0);
            for (int c = 0; c < 16; ++c) {
                const double rise = double(counts[c].toInteger() - before[c].toInteger());
                // Both the rate and the interval are written to 3 decimals:
                // rate * interval is off by up to 0.0005 * (true rate + true
                // interval), and the true rate is at most rise over the
                // written interval less its rounding.
                EXPECT_NEAR(s["rates"].toArray()[c].toDouble() * seconds, rise,
                            0.0005 * (rise / (seconds - 0.0005) + seconds + 0.0005) + 1e-6)
                    << c;
            }
        }
    }
    // Retained: a late subscriber gets the last reading of each device at once.
    Subscriber late(broker, "plant/test/+/+/state");
    const auto retained = late.waitFor([](const auto& got) { return got.size() >= 3; });
    ASSERT_EQ(retained.size(), 3u);
    for (const Received& m : retained) {
        EXPECT_TRUE(m.retained);
        EXPECT_EQ(Json(m.payload)["seq"].toInteger(), 6);
    }
    const auto availability = On(all, processTopic("availability"));
    ASSERT_FALSE(availability.empty());
    EXPECT_EQ(availability.front(), "online");
    const auto end = sub.waitFor([&](const auto& got) { return On(got, processTopic("availability")).back() == "offline"; });
    EXPECT_EQ(On(end, processTopic("availability")).back(), "offline");
}

TEST_F(BusTest, ASilentDeviceCostsItsOwnRetriesAndTheOthersAreReadEveryRound) {
    devices[1]->setFault(Match{}, faults::silent());  // address 5
    // Five attempts on the silent device: its 1.4 s do not fit in 200 ms.
    QStringList a = args(nullptr, {"--interval", "200", "--count", "3", "--json"});
    a.removeAt(a.indexOf("--attempts") + 1);
    a.removeAt(a.indexOf("--attempts"));
    const ToolRun r = run(a);
    EXPECT_EQ(r.exitCode, 1) << "a run whose readings failed";
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 9) << r.out.toStdString();
    for (int i = 0; i < lines.size(); ++i) {
        const QJsonObject o = QJsonDocument::fromJson(lines[i].toUtf8()).object();
        const int address = kAddresses[i % 3];
        EXPECT_EQ(o["address"].toInt(), address);
        EXPECT_EQ(o["seq"].toInt(), i / 3 + 1);
        EXPECT_EQ(o["result"].toInt(), address == 5 ? 2 : 0) << lines[i].toStdString();
    }
    // Said once, with the round's time.
    EXPECT_EQ(r.err.count("longer than the interval of 200 ms"), 1) << r.err.toStdString();
    // At least its four 200 ms pauses between attempts.
    const auto took = QRegularExpression("a round of 3 devices took ([0-9]+) ms").match(r.err);
    ASSERT_TRUE(took.hasMatch()) << r.err.toStdString();
    EXPECT_GE(took.captured(1).toInt(), 800);
    EXPECT_TRUE(r.err.contains("address 5: 0 read, 3 failed")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("address 7: 3 read, 0 failed")) << r.err.toStdString();
}

TEST_F(BusTest, EachLampChangeIsOneEvent) {
    TestBroker broker;
    Subscriber sub(broker, "plant/test/#");
    // Device 5 flips its channel-3 break and limit switch 2 now and then,
    // out of step with the polling.
    std::atomic<bool> flipping{true};
    std::thread flipper([&] {
        for (int n = 0; flipping; ++n) {
            std::this_thread::sleep_for(130ms);
            devices[1]->update([n](DeviceState& s) {
                s.status[0] ^= 0x04;
                if (n % 2 == 0) {
                    s.limitSwitches[1] ^= 0x01;
                }
            });
        }
    });
    const ToolRun r = run(args(&broker, {"--interval", "50", "--count", "20", "--json", "--events"}));
    flipping = false;
    flipper.join();
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    // The events the readings imply: every difference between consecutive
    // readings' lamps, in order.
    const auto all = sub.waitFor([&](const auto& got) { return On(got, topic(5, "state")).size() >= 20; });
    const auto states = JsonOn(all, topic(5, "state"));
    ASSERT_EQ(states.size(), 20u);
    std::vector<std::string> expected;
    for (std::size_t i = 1; i < states.size(); ++i) {
        for (const char* kind : {"break", "short_circuit", "limit_switches"}) {
            const QJsonArray before = states[i - 1][kind].toArray();
            const QJsonArray after = states[i][kind].toArray();
            for (int k = 0; k < after.size(); ++k) {
                if (before[k] != after[k]) {
                    expected.push_back(std::string(kind == std::string("limit_switches") ? "limit_switch" : kind) +
                                       " " + std::to_string(k + 1) + (after[k].toBool() ? " on" : " off") +
                                       " @" + states[i]["timestamp"].toString().toStdString());
                }
            }
        }
    }
    ASSERT_GE(expected.size(), 4u) << "the flips should show";
    auto describe = [](const QJsonObject& e) {
        return e["kind"].toString().toStdString() + " " + std::to_string(e["number"].toInt()) +
               (e["on"].toBool() ? " on" : " off") + " @" + e["timestamp"].toString().toStdString();
    };
    std::vector<std::string> published;
    sub.waitFor([&](const auto& got) { return On(got, topic(5, "events")).size() >= expected.size(); }, 5s);
    for (const QJsonObject& e : JsonOn(sub.messages(), topic(5, "events"))) {
        EXPECT_EQ(e["address"].toInt(), 5);
        published.push_back(describe(e));
    }
    EXPECT_EQ(published, expected);
    EXPECT_TRUE(On(all, topic(1, "events")).empty());

    // The same events on standard output, each after the reading that saw it.
    std::vector<std::string> printed;
    for (const QString& line : r.out.split('\n', Qt::SkipEmptyParts)) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        if (o["type"].toString() == "event") {
            printed.push_back(describe(o));
        }
    }
    EXPECT_EQ(printed, expected);
}

TEST_F(BusTest, ReadingsDuringABrokerOutageArriveInOrderWithoutGaps) {
    TestBroker broker;
    Subscriber sub(broker, "plant/test/#");
    ChildProcess p = start(args(&broker, {"--interval", "100", "--count", "30"}));
    sub.waitFor([&](const auto& got) { return On(got, topic(7, "state")).size() >= 3; });
    sub.sync();
    broker.stop();
    std::this_thread::sleep_for(1200ms);  // about twelve rounds without a broker
    broker.start();
    const ToolRun r = p.finish(kRunMs);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("unreachable")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("reconnected")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("dropped: 0, undelivered at the end: 0")) << r.err.toStdString();

    const auto all = sub.waitFor([&](const auto& got) {
        for (const std::uint8_t a : kAddresses) {
            const auto s = JsonOn(got, topic(a, "state"));
            if (s.empty() || s.back()["seq"].toInteger() < 30) {
                return false;
            }
        }
        return true;
    });
    for (const std::uint8_t a : kAddresses) {
        int repeats = 0;
        EXPECT_EQ(FirstArrivals(JsonOn(all, topic(a, "state")), repeats), OneTo(30)) << int(a);
        EXPECT_LE(repeats, 16) << "only messages in flight when the broker went can come twice";
    }
}

TEST_F(BusTest, AFullQueueDropsTheOldestAndSaysHowMany) {
    TestBroker broker;
    Subscriber sub(broker, "plant/test/#");
    QStringList a = args(&broker, {"--interval", "50", "--count", "40", "--mqtt-queue", "10"});
    a[a.indexOf("1,5,7")] = "1";
    ChildProcess p = start(a);
    sub.waitFor([&](const auto& got) { return !On(got, topic(1, "state")).empty(); });
    sub.sync();
    broker.stop();
    QString err;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!err.contains("dropping the oldest") && std::chrono::steady_clock::now() < until) {
        p.waitForOutput(100);
        err += QString::fromUtf8(p.readErr());
    }
    ASSERT_TRUE(err.contains("queue is full (10 messages)")) << err.toStdString();
    broker.start();
    const ToolRun r = p.finish(kRunMs);
    err += r.err;
    ASSERT_EQ(r.exitCode, 0) << err.toStdString();

    const QRegularExpressionMatch m = QRegularExpression("dropped: ([0-9]+),").match(err);
    ASSERT_TRUE(m.hasMatch()) << err.toStdString();
    const qint64 dropped = m.captured(1).toLongLong();
    EXPECT_GT(dropped, 0);
    const auto all = sub.waitFor([&](const auto& got) {
        const auto s = JsonOn(got, topic(1, "state"));
        return !s.empty() && s.back()["seq"].toInteger() == 40 && !On(got, processTopic("dropped")).empty();
    });
    EXPECT_EQ(On(all, processTopic("dropped")).back(), std::to_string(dropped));
    int repeats = 0;
    const auto seqs = FirstArrivals(JsonOn(all, topic(1, "state")), repeats);
    // One gap, as long as the drops; nothing else missing. A dropped
    // message may have reached the broker just before it went away (sent,
    // its acknowledgement lost), so the gap can be shorter by the messages
    // that were in flight then (at most 16).
    const qint64 missing = 40 - static_cast<qint64>(seqs.size());
    EXPECT_GT(missing, 0);
    EXPECT_LE(missing, dropped);
    EXPECT_GE(missing + 16, dropped);
    EXPECT_EQ(seqs.back(), 40);
    int gaps = 0;
    for (std::size_t i = 1; i < seqs.size(); ++i) {
        gaps += seqs[i] != seqs[i - 1] + 1 ? 1 : 0;
    }
    EXPECT_EQ(gaps, 1);
}

TEST_F(BusTest, BrokerRefusalsAndTlsEndClearlyWithStatus4) {
    TestBroker plain;
    TestBroker tls(/*tls=*/true);
    TestBroker otherName(BrokerOptions::TlsFor("broker.example"));
    const std::string credentials = tls.dir() + "/credentials";
    std::ofstream(credentials) << "username=" << kUser << "\npassword=" << kPassword << "\n";
    ::chmod(credentials.c_str(), 0600);
    const std::string wrong = tls.dir() + "/wrong";
    std::ofstream(wrong) << "username=" << kUser << "\npassword=guess\n";
    ::chmod(wrong.c_str(), 0600);

    struct Case {
        const char* name;
        const TestBroker& broker;
        QStringList extra;
        bool environment;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {"wrong password", plain, {"--mqtt-credentials", QString::fromStdString(wrong)}, false, 4, "not authorised"},
        {"no credentials", plain, {}, false, 4, "not authorised"},
        {"tls without the CA", tls, {"--mqtt-credentials", QString::fromStdString(credentials)}, false, 4,
         "certificate could not be verified (give its CA with --mqtt-ca)"},
        {"tls with the CA", tls, {"--mqtt-ca", QString::fromStdString(tls.caFile())}, true, 0,
         "connected to mqtts://localhost"},
        {"tls certificate for another name", otherName, {"--mqtt-ca", QString::fromStdString(otherName.caFile())},
         true, 4, "the broker's certificate does not name localhost (the host name does not match)"},
    };
    for (const Case& c : cases) {
        // 50 rounds would take 5 s; a refusal ends the run long before.
        const ToolRun r = run(args(&c.broker, QStringList{"--interval", "100", "--count", c.exitCode == 0 ? "3" : "50"} + c.extra),
                              c.environment);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << c.name << "\n" << r.err.toStdString();
        EXPECT_FALSE(r.err.contains(kPassword)) << c.name;
        if (c.exitCode != 0) {
            EXPECT_LT(r.out.count('\n'), 20) << c.name << ": it should stop instead of polling on";
        }
    }
}

// Every file named for the broker is read whole, through the one reader,
// before anything goes to the line: one that is not a regular file within
// its limit ends the run at once with status 2: a named pipe must not hang
// the program (SIGTERM too), /dev/zero must not fill memory, and a missing
// CA file is no reason to go to the line for a round.
TEST_F(BusTest, AnUnusableCredentialsOrCaFileStopsTheRunBeforeTheLine) {
    QTemporaryDir dir;
    const auto at = [&](const char* name) { return dir.filePath(name).toStdString(); };
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_TRUE(QDir(dir.path()).mkdir("directory"));
    const auto oversized = [&](const char* name, std::size_t limit) {
        std::ofstream out(at(name));
        out << "username=" << kUser << "\npassword=" << kPassword << "\n";
        out << std::string(limit, '#') << "\n";
        ::chmod(at(name).c_str(), 0600);
        return at(name);
    };
    std::ofstream(at("text")) << "username and password are elsewhere\n";

    struct Option {
        const char* name;
        const char* what;
        QString url;
        std::string oversized;
        const char* oversizedSays;
    };
    const Option options[] = {
        {"--mqtt-credentials", "credentials file", QString("mqtt://127.0.0.1:%1").arg(FreePort()),
         oversized("big-credentials", lornit::plant::kCredentialsFileLimit), "larger than 64 KiB"},
        {"--mqtt-ca", "CA file", QString("mqtts://localhost:%1").arg(FreePort()),
         oversized("big-ca", lornit::plant::kCaFileLimit), "larger than 1024 KiB"},
    };
    struct File {
        std::string path;
        const char* says;
    };
    for (const Option& o : options) {
        std::vector<File> files = {
            {at("fifo"), "not a regular file"},
            {"/dev/zero", "not a regular file"},
            {at("directory"), "not a regular file"},
            {at("missing"), "no such file"},
            {o.oversized, o.oversizedSays},
        };
        if (std::string(o.name) == "--mqtt-ca") {
            files.push_back({at("text"), nullptr});
        }
        for (const File& f : files) {
            const std::string expected = f.says != nullptr
                                             ? std::string("lornit-read: cannot read the ") + o.what + " " + f.path +
                                                   ": " + f.says + "\n"
                                             : "lornit-read: the CA file " + f.path + " holds no PEM certificate\n";
            QStringList a = args(nullptr, {"--interval", "100", "--count", "3", "--mqtt", o.url, o.name,
                                           QString::fromStdString(f.path)});
            ChildProcess p = start(a);
            // It ends at once; one that hangs is killed after 10 s.
            const ToolRun r = p.finish(10000);
            EXPECT_EQ(r.exitCode, 2) << o.name << " " << f.path << "\n" << r.err.toStdString();
            EXPECT_EQ(r.err.toStdString(), expected) << o.name;
            EXPECT_TRUE(r.out.isEmpty()) << o.name << " " << f.path << ": " << r.out.toStdString();
        }
    }
    for (const DeviceModel* d : devices) {
        EXPECT_TRUE(d->requests().empty()) << "a frame reached the line";
    }
}

TEST_F(BusTest, ABrokerAwayAtTheStartSaysHowManyMessagesWaitedWhenItComes) {
    TestBroker broker;
    broker.stop();
    ChildProcess p = start(args(&broker, {"--interval", "100", "--count", "30"}));
    QString err;
    int rows = 0;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while ((!err.contains("unreachable") || rows < 4) && std::chrono::steady_clock::now() < until) {
        p.waitForOutput(100);
        err += QString::fromUtf8(p.readErr());
        rows += static_cast<int>(p.readOut().count('\n'));
    }
    ASSERT_TRUE(err.contains("unreachable")) << err.toStdString();
    broker.start();
    const ToolRun r = p.finish(kRunMs);
    err += r.err;
    ASSERT_EQ(r.exitCode, 0) << err.toStdString();
    const QRegularExpressionMatch m =
        QRegularExpression(QString("lornit-read: connected to mqtt://127.0.0.1:%1; ([0-9]+) messages? to deliver\n")
                               .arg(broker.port()))
            .match(err);
    ASSERT_TRUE(m.hasMatch()) << err.toStdString();
    EXPECT_GE(m.captured(1).toInt(), 3) << "a reading of every device at least";
}

// A broker that takes every connection and drops it soon after (here: at
// the first reading, bigger than it allows) must not cost two lines a
// reconnection, four times a second: the first drop and the first return
// are said, and the rest summed up at the end.
TEST_F(BusTest, ABrokerThatDropsEveryConnectionIsSaidOnceAndSummedUp) {
    TestBroker broker(BrokerOptions::Config("max_packet_size 300\n"));
    const ToolRun r = run(args(&broker, {"--interval", "100", "--count", "10"}));
    EXPECT_EQ(r.exitCode, 4) << "the readings stayed undelivered\n" << r.err.toStdString();
    EXPECT_EQ(r.err.count("unreachable ("), 1) << r.err.toStdString();
    EXPECT_EQ(r.err.count("reconnected to"), 1) << r.err.toStdString();
    EXPECT_EQ(r.err.count("dropped the connection again"), 1) << r.err.toStdString();
    const QStringList brokerLines = r.err.split('\n', Qt::SkipEmptyParts).filter(QStringLiteral("broker"));
    EXPECT_LE(brokerLines.size(), 4) << r.err.toStdString();
}

TEST_F(BusTest, TheLastWillSaysOfflineWhenTheProcessDies) {
    TestBroker broker;
    Subscriber sub(broker, "plant/test/#");
    ChildProcess p = start(args(&broker, {"--interval", "100"}));
    sub.waitFor([&](const auto& got) { return !On(got, topic(1, "state")).empty(); });
    p.signal(SIGKILL);  // no goodbye
    p.waitForExit(30000);
    const auto all = sub.waitFor([&](const auto& got) {
        const auto a = On(got, processTopic("availability"));
        return !a.empty() && a.back() == "offline";
    });
    EXPECT_EQ(On(all, processTopic("availability")), (std::vector<std::string>{"online", "offline"}));
}

// The shared libraries a running process has mapped, by file name.
std::string MappedLibraries(qint64 pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string all;
    std::string line;
    while (std::getline(maps, line)) {
        if (const auto slash = line.rfind('/'); slash != std::string::npos) {
            all += line.substr(slash + 1) + "\n";
        }
    }
    return all;
}

TEST_F(BusTest, OnlyARunThatPublishesLoadsTheBrokersLibraries) {
    // Polling without --mqtt: lornit-read alone, no libmosquitto, no OpenSSL,
    // no QtNetwork.
    ChildProcess plain = start(args(nullptr, {"--interval", "100", "--count", "30"}));
    ASSERT_TRUE(plain.waitForOutput(10000));
    const std::string plainLibraries = MappedLibraries(plain.pid());
    EXPECT_NE(plainLibraries.find("libQt6Core"), std::string::npos) << plainLibraries;
    for (const char* library : {"libmosquitto", "libssl", "libcrypto", "libQt6Network"}) {
        EXPECT_EQ(plainLibraries.find(library), std::string::npos) << library << " in\n" << plainLibraries;
    }
    plain.signal(SIGTERM);
    EXPECT_EQ(plain.finish(kRunMs).exitCode, 0);

    // With --mqtt the same process goes on as lornit-read-full and publishes.
    TestBroker broker;
    Subscriber sub(broker, "plant/test/#");
    ChildProcess publishing = start(args(&broker, {"--interval", "100", "--count", "30"}));
    sub.waitFor([&](const auto& got) { return !On(got, topic(1, "state")).empty(); });
    const std::string publishingLibraries = MappedLibraries(publishing.pid());
    EXPECT_NE(publishingLibraries.find("libmosquitto"), std::string::npos) << publishingLibraries;
    publishing.signal(SIGTERM);
    const ToolRun r = publishing.finish(kRunMs);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
}

}  // namespace

namespace {

// The keys of one JSON line, in the order they were written.
QStringList KeyOrder(const QString& line) {
    QStringList keys;
    int depth = 0;
    const QRegularExpression key(QStringLiteral("^\"([a-z_]+)\":"));
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (c == '"') {
            if (depth == 1) {
                const auto m = key.match(QStringView(line).mid(i));
                if (m.hasMatch()) {
                    keys << m.captured(1);
                    i += static_cast<int>(m.capturedLength()) - 1;
                    continue;
                }
            }
            // Skip the string.
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\') {
                    ++i;
                }
            }
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return keys;
}

QStringList Lines(const QString& text) { return text.split('\n', Qt::SkipEmptyParts); }

}  // namespace

TEST_F(BusTest, OneAddressOrManyGiveTheSameRecordOnEveryOutput) {
    for (std::size_t i = 0; i < 3; ++i) {
        const std::uint8_t a = kAddresses[i];
        devices[i]->update([a](DeviceState& s) {
            s.idText = "DEV-" + std::to_string(a);
            s.versionText = "v" + std::to_string(a);
        });
    }
    const auto runFor = [&](const char* addresses, QStringList more) {
        QStringList a{"--port", QString::fromStdString(host.path()), "--address", addresses, "--speed", "19200",
                      "--interval", "100", "--count", "2"};
        return run(a + more);
    };
    const ToolRun one = runFor("1", {"--json"});
    const ToolRun many = runFor("1,5", {"--json"});
    ASSERT_EQ(one.exitCode, 0) << one.err.toStdString();
    ASSERT_EQ(many.exitCode, 0) << many.err.toStdString();
    ASSERT_EQ(Lines(one.out).size(), 2);
    ASSERT_EQ(Lines(many.out).size(), 4);
    const QStringList keys = KeyOrder(Lines(one.out)[0]);
    EXPECT_EQ(keys.join(','), "type,timestamp,line,port,speed,address,seq,result,error,id,version,counts,totals,rates,"
                              "rate_interval_s,wrapped,reset,suspect,glitches,break,short_circuit,limit_switches");
    for (const QString& line : Lines(one.out) + Lines(many.out)) {
        EXPECT_EQ(KeyOrder(line), keys) << line.toStdString();
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        const QString a = QString::number(o["address"].toInt());
        EXPECT_EQ(o["id"].toString(), "DEV-" + a) << "read once, carried by every reading";
        EXPECT_EQ(o["version"].toString(), "v" + a);
    }
    EXPECT_EQ(Lines(runFor("1", {}).out).value(0), Lines(runFor("1,5", {}).out).value(0)) << "one CSV header";

    // The state published is the JSON line printed, under the line's name.
    TestBroker broker;
    Subscriber sub(broker, "plant/test/#");
    const ToolRun published = runFor("1,5", {"--json", "--line", "hall-2", "--mqtt", QString::fromStdString(broker.url()),
                                             "--mqtt-prefix", "plant/test"});
    ASSERT_EQ(published.exitCode, 0) << published.err.toStdString();
    const auto all = sub.waitFor([](const auto& got) { return On(got, "plant/test/hall-2/5/state").size() >= 2; });
    std::vector<std::string> payloads;
    for (const Received& m : all) {
        if (m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/state") == 0) {
            EXPECT_EQ(m.topic.rfind("plant/test/hall-2/", 0), 0u) << m.topic;
            payloads.push_back(m.payload);
        }
    }
    std::vector<std::string> printed;
    for (const QString& line : Lines(published.out)) {
        printed.push_back(line.toStdString());
        EXPECT_EQ(QJsonDocument::fromJson(line.toUtf8()).object()["line"].toString(), "hall-2");
    }
    EXPECT_EQ(payloads, printed);
}

TEST_F(BusTest, TheJournalSaysWhenADeviceFailsAndWhenItComesBackOnce) {
    devices[1]->update([](DeviceState& s) { s.idText = "DEV-5"; });
    ChildProcess p = start(args(nullptr, {"--interval", "50", "--json"}));
    const auto waitForLines = [&](int n) {
        for (int i = 0; i < 400 && p.running(); ++i) {
            if (Lines(QString::fromUtf8(p.peekOut())).size() >= n) {
                return true;
            }
            p.waitForOutput(50);
        }
        return false;
    };
    ASSERT_TRUE(waitForLines(6));
    devices[1]->setFault(Match{}, faults::silent());
    ASSERT_TRUE(waitForLines(18));
    devices[1]->clearFaults();
    ASSERT_TRUE(waitForLines(30));
    p.signal(SIGTERM);
    const ToolRun r = p.finish(kRunMs);
    EXPECT_EQ(r.exitCode, 1) << "some readings failed\n" << r.err.toStdString();
    EXPECT_EQ(r.err.count("line " + QString::fromStdString(lornit::plant::TopicLevel(host.path())) +
                          ": address 5 failing: no reply byte in time (code 2) (DEV-5,"),
              1)
        << r.err.toStdString();
    EXPECT_EQ(r.err.count(QRegularExpression("address 5 answering again after [0-9]+ failed readings? \\(DEV-5,")), 1)
        << r.err.toStdString();
    EXPECT_EQ(r.err.count("address 1 "), 1) << "address 1 answered all along: only its first line";
    // Asked at the start, then in every cycle after a failed one (it may be
    // another device that answers next) until one succeeded; then no more.
    // The first failure comes in a cycle that did not ask.
    const auto failed = QRegularExpression("address 5: [0-9]+ read, ([0-9]+) failed").match(r.err);
    ASSERT_TRUE(failed.hasMatch()) << r.err.toStdString();
    EXPECT_EQ(devices[1]->requestCount(RequestKind::DeviceId), failed.captured(1).toInt() + 1);
    EXPECT_EQ(devices[0]->requestCount(RequestKind::DeviceId), 1);
}

TEST(BusJournal, ASimulatorKilledMidRunIsSaidWithinOneRound) {
    std::optional<SimHost> host(HostOptions{.pacing = false, .addresses = {1, 2}});
    ChildProcess p(QStringLiteral(LORNIT_READ_PATH), {"--port", QString::fromStdString(host->path()), "--address",
                                                      "1,2", "--interval", "100", "--json", "--attempts", "1"});
    ASSERT_TRUE(p.started());
    QString out;
    const auto until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 200 && !done() && p.running(); ++i) {
            p.waitForOutput(50);
            out += QString::fromUtf8(p.readOut());
        }
        return done();
    };
    ASSERT_TRUE(until([&] { return Lines(out).size() >= 4; }));
    // Held until lornit-read has ended: the terminal's number is not handed
    // to another test's device while this lornit-read still polls its path.
    const int keep = ::open(host->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    host.reset();
    // The first reading after the kill that failed: by the time it is
    // printed, the journal has named its address.
    const QRegularExpression failed("\"address\":([0-9]+),\"seq\":[0-9]+,\"result\":[1-9]");
    ASSERT_TRUE(until([&] { return failed.match(out).hasMatch(); })) << out.toStdString();
    const QString address = failed.match(out).captured(1);
    QString err;
    for (int i = 0; i < 20 && !err.contains('\n'); ++i) {
        p.waitForOutput(50);
        err += QString::fromUtf8(p.readErr());
    }
    err += QString::fromUtf8(p.readErr());
    p.signal(SIGTERM);
    p.waitForExit(10000);
    if (keep >= 0) {
        ::close(keep);
    }
    EXPECT_TRUE(err.contains(QRegularExpression("address " + address + " failing|addresses 1, 2 fail")))
        << "address " << address.toStdString() << ": " << err.toStdString();
}

// With --store the messages waiting for an absent broker survive the
// process: three runs killed during an outage, a fourth once the broker is
// back, and every reading printed by any of them arrives, each once, in
// order per device, the sequence numbers going on from run to run.
TEST_F(BusTest, WithAStoreReadingsOutliveKillsDuringABrokerOutage) {
    QTemporaryDir dir;
    const QString store = dir.filePath("hall.db");
    TestBroker broker;
    Subscriber sub(broker, "plant/test/#");
    grow();
    broker.stop();
    std::map<int, std::vector<qint64>> printed;
    const auto take = [&](const QString& out) {
        for (const QString& line : Lines(out)) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            if (o["type"].toString() == "reading") {
                printed[o["address"].toInt()].push_back(o["seq"].toInteger());
            }
        }
    };
    for (int run = 0; run < 3; ++run) {
        ChildProcess p = start(args(&broker, {"--interval", "50", "--json", "--store", store}));
        for (int i = 0; i < 400 && Lines(QString::fromUtf8(p.peekOut())).size() < 6 + 3 * run; ++i) {
            p.waitForOutput(50);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(37 * run));  // somewhere in a round
        p.signal(SIGKILL);
        p.waitForExit(30000);
        take(QString::fromUtf8(p.readOut()));
    }
    broker.start();
    const ToolRun last = run(args(&broker, {"--interval", "50", "--count", "5", "--json", "--store", store}));
    ASSERT_EQ(last.exitCode, 0) << last.err.toStdString();
    EXPECT_TRUE(last.err.contains(QRegularExpression("lornit-read: [0-9]+ messages kept in the store by an earlier "
                                                     "run go to the broker first")))
        << last.err.toStdString();
    EXPECT_TRUE(last.err.contains("undelivered at the end: 0")) << last.err.toStdString();
    take(last.out);

    for (const std::uint8_t a : kAddresses) {
        // Printed: rising across the four runs, nothing repeated. A kill
        // after a round's commit and before its lines were written leaves
        // those numbers unprinted (the store has them, and the broker gets
        // them below), so only a gap at a kill is allowed, never a repeat.
        ASSERT_GE(printed[a].size(), 9u) << int(a);
        EXPECT_TRUE(std::adjacent_find(printed[a].begin(), printed[a].end(), std::greater_equal<>()) ==
                    printed[a].end())
            << int(a);
        EXPECT_LE(printed[a].back() - static_cast<qint64>(printed[a].size()), 3) << int(a) << ": one round a kill";
        const qint64 n = printed[a].back();
        const auto all = sub.waitFor([&](const auto& got) {
            const auto s = JsonOn(got, topic(a, "state"));
            return !s.empty() && s.back()["seq"].toInteger() >= n;
        });
        int repeats = 0;
        EXPECT_EQ(FirstArrivals(JsonOn(all, topic(a, "state")), repeats), OneTo(n)) << int(a);
        EXPECT_EQ(repeats, 0) << "nothing was in flight when the runs were killed";
    }
}

// A disk that fills while the store is written: the round the store could
// not keep reaches neither standard output nor the broker, the run ends
// with status 3, and once there is room again the next run never gives a
// sequence number the subscriber has seen with another reading.
TEST_F(BusTest, ARoundTheStoreCouldNotKeepLeavesNothingAndNoSeqComesTwice) {
    lornit::test::SmallDisk disk(4 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    const QString store = disk.path("hall.db");
    TestBroker broker;
    Subscriber sub(broker, "plant/test/#");
    grow();
    ChildProcess filling = start(args(&broker, {"--interval", "50", "--json", "--store", store}));
    for (int i = 0; i < 400 && Lines(QString::fromUtf8(filling.peekOut())).size() < 9; ++i) {
        filling.waitForOutput(50);
    }
    ASSERT_TRUE(disk.fill());
    const ToolRun failed = filling.finish(kRunMs);
    disk.empty();
    EXPECT_EQ(failed.exitCode, 3) << failed.err.toStdString();
    EXPECT_TRUE(failed.err.contains("lornit-read: cannot write the store " + store + ": no space left on the device"))
        << failed.err.toStdString();
    EXPECT_TRUE(failed.err.contains("; store lost")) << failed.err.toStdString();
    const ToolRun next = run(args(&broker, {"--interval", "50", "--count", "3", "--json", "--store", store}));
    ASSERT_EQ(next.exitCode, 0) << next.err.toStdString();

    const auto seqs = [](const QString& out, std::uint8_t address) {
        std::vector<qint64> found;
        for (const QString& line : Lines(out)) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            if (o["type"].toString() == "reading" && o["address"].toInt() == address) {
                found.push_back(o["seq"].toInteger());
            }
        }
        return found;
    };
    for (const std::uint8_t a : kAddresses) {
        const std::vector<qint64> before = seqs(failed.out, a);
        const std::vector<qint64> after = seqs(next.out, a);
        ASSERT_GE(before.size(), 3u) << int(a);
        ASSERT_EQ(after.size(), 3u) << int(a);
        // The next run goes on from what the store kept: what the failed
        // run printed was all kept.
        EXPECT_LT(before.back(), after.front()) << "address " << int(a) << ": a seq printed but not kept";
        const auto all = sub.waitFor([&](const auto& got) {
            const auto s = JsonOn(got, topic(a, "state"));
            return !s.empty() && s.back()["seq"].toInteger() >= after.back();
        });
        std::map<qint64, std::set<std::string>> contents;
        for (const std::string& payload : On(all, topic(a, "state"))) {
            const qint64 seq = Json(payload)["seq"].toInteger();
            contents[seq].insert(payload);
            EXPECT_TRUE(seq >= after.front() || std::count(before.begin(), before.end(), seq) == 1)
                << "address " << int(a) << ": seq " << seq << " reached the broker but was never printed";
        }
        for (const auto& [seq, payloads] : contents) {
            EXPECT_EQ(payloads.size(), 1u) << "address " << int(a) << ": seq " << seq << " with different content";
        }
    }
}

namespace {

// A Home Assistant config topic: <prefix>/<component>/<node>/<object>/config.
bool IsConfig(const Received& m) {
    return m.topic.rfind("homeassistant/", 0) == 0 && m.topic.size() > 7 &&
           m.topic.compare(m.topic.size() - 7, 7, "/config") == 0;
}

// The configs among `all` that are not removals, by topic: how often each came.
std::map<std::string, int> ConfigsSeen(const std::vector<Received>& all) {
    std::map<std::string, int> seen;
    for (const Received& m : all) {
        if (IsConfig(m) && !m.payload.empty()) {
            ++seen[m.topic];
        }
    }
    return seen;
}

// The line's device and 69 entities per device.
constexpr std::size_t kConfigsFor3 = 1 + 3 * 69;

}  // namespace

// Home Assistant's side of a run: every config a valid object with unique
// ids, all of them again when Home Assistant says it is back, a silent
// device unavailable from its first failed reading, and every entity
// unavailable once the process is killed.
TEST_F(BusTest, HomeAssistantSeesEveryEntityAndWhenDevicesOrTheProcessGo) {
    TestBroker broker;
    Subscriber ha(broker, "homeassistant/#");
    Subscriber sub(broker, "plant/test/#");
    ChildProcess p = start(args(&broker, {"--interval", "100", "--ha-discovery"}));
    auto all = ha.waitFor([](const auto& got) { return ConfigsSeen(got).size() >= kConfigsFor3; });
    const std::map<std::string, int> first = ConfigsSeen(all);
    ASSERT_EQ(first.size(), kConfigsFor3);

    std::set<QString> uniqueIds;
    std::set<std::string> availabilityTopics;
    for (const Received& m : all) {
        if (!IsConfig(m)) {
            continue;
        }
        QJsonParseError error{};
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(m.payload), &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << m.topic << ": " << m.payload;
        for (const char* key : {"name", "unique_id", "state_topic", "device", "origin"}) {
            EXPECT_TRUE(o.contains(QLatin1String(key))) << m.topic << " lacks " << key;
        }
        EXPECT_TRUE(uniqueIds.insert(o["unique_id"].toString()).second) << o["unique_id"].toString().toStdString();
        const QJsonObject device = o["device"].toObject();
        EXPECT_FALSE(device["identifiers"].toArray().isEmpty()) << m.topic;
        EXPECT_EQ(o["origin"].toObject()["name"].toString(), "lornit-read");
        for (const QJsonValue a : o["availability"].toArray()) {
            availabilityTopics.insert(a.toObject()["topic"].toString().toStdString());
        }
        // Every entity reads its device's state topic (or the process's).
        const std::string state = o["state_topic"].toString().toStdString();
        EXPECT_EQ(state.rfind("plant/test/", 0), 0u) << m.topic << ": " << state;
    }
    {
        // Retained: Home Assistant finds them whenever it starts.
        Subscriber late(broker, "homeassistant/#");
        late.sync();
        const auto retained = late.messages();
        EXPECT_EQ(ConfigsSeen(retained).size(), kConfigsFor3);
        EXPECT_TRUE(std::all_of(retained.begin(), retained.end(),
                                [](const Received& m) { return !IsConfig(m) || m.retained; }));
    }
    EXPECT_EQ(availabilityTopics,
              (std::set<std::string>{processTopic("availability"), topic(1, "availability"), topic(5, "availability"),
                                     topic(7, "availability")}));
    // The last value on `t` (waitFor's predicate gets what arrived).
    const auto lastIn = [](const std::vector<Received>& got, const std::string& t) {
        const auto values = On(got, t);
        return values.empty() ? std::string() : values.back();
    };
    const auto last = [&](const std::string& t) { return lastIn(sub.messages(), t); };
    sub.waitFor([&](const auto& got) { return lastIn(got, topic(7, "availability")) == "online"; });
    for (const std::string& t : availabilityTopics) {
        EXPECT_EQ(last(t), "online") << t;
    }

    // Home Assistant restarted: every config comes again (a deadline for a
    // failure to come, not a measure of speed).
    ha.publish("homeassistant/status", "online");
    all = ha.waitFor(
        [&](const auto& got) {
            const auto seen = ConfigsSeen(got);
            return std::all_of(first.begin(), first.end(),
                               [&](const auto& f) { return seen.count(f.first) && seen.at(f.first) >= 2; });
        },
        10s);
    for (const auto& [t, n] : ConfigsSeen(all)) {
        EXPECT_EQ(n, 2) << t;
    }

    // Address 5 falls silent: its availability says so after its first
    // failed reading, before its next one; the others stay online.
    devices[1]->setFault(Match{}, faults::silent());
    const auto failedThenOffline = [&](const std::vector<Received>& got) {
        int failedAt = -1;
        for (int i = 0; i < static_cast<int>(got.size()); ++i) {
            if (got[i].topic == topic(5, "state") && Json(got[i].payload)["result"].toInt() != 0 && failedAt < 0) {
                failedAt = i;
            }
            if (failedAt >= 0 && got[i].topic == topic(5, "availability")) {
                return std::optional<bool>(got[i].payload == "offline" &&
                                           std::none_of(got.begin() + failedAt + 1, got.begin() + i, [&](const auto& m) {
                                               return m.topic == topic(5, "state");
                                           }));
            }
        }
        return std::optional<bool>();
    };
    all = sub.waitFor([&](const auto& got) { return failedThenOffline(got).has_value(); });
    ASSERT_TRUE(failedThenOffline(all).has_value()) << "no availability after a failed reading";
    EXPECT_TRUE(*failedThenOffline(all)) << "offline, within the round of the first failed reading";
    devices[1]->clearFaults();
    sub.waitFor([&](const auto& got) { return lastIn(got, topic(5, "availability")) == "online"; });
    EXPECT_EQ(last(topic(5, "availability")), "online") << "back with its next good reading";
    for (const std::uint8_t a : {std::uint8_t{1}, std::uint8_t{7}}) {
        EXPECT_EQ(On(sub.messages(), topic(a, "availability")), std::vector<std::string>{"online"}) << int(a);
    }

    // Killed: the last will makes every entity unavailable (availability
    // mode "all" needs the process's topic too).
    p.signal(SIGKILL);
    p.waitForExit(30000);
    sub.waitFor([&](const auto& got) { return lastIn(got, processTopic("availability")) == "offline"; });
    EXPECT_EQ(last(processTopic("availability")), "offline");
}

// A run that polls fewer devices than the one before removes the configs
// of the others from Home Assistant (empty retained payloads), through the
// list of config topics each run keeps retained.
TEST_F(BusTest, ConfigsOfDevicesNoLongerPolledAreRemoved) {
    TestBroker broker;
    const ToolRun before = run(args(&broker, {"--interval", "100", "--count", "3", "--ha-discovery"}));
    ASSERT_EQ(before.exitCode, 0) << before.err.toStdString();
    Subscriber ha(broker, "homeassistant/#");
    ha.waitFor([](const auto& got) { return ConfigsSeen(got).size() >= kConfigsFor3; });

    QStringList fewer = args(&broker, {"--interval", "100", "--count", "5", "--ha-discovery"});
    fewer[fewer.indexOf("1,5,7")] = "1,5";
    const ToolRun after = run(fewer);
    ASSERT_EQ(after.exitCode, 0) << after.err.toStdString();
    const auto all = ha.waitFor([](const auto& got) {
        return std::count_if(got.begin(), got.end(), [](const Received& m) { return IsConfig(m) && m.payload.empty(); }) >= 69;
    });
    std::set<std::string> removed;
    for (const Received& m : all) {
        if (IsConfig(m) && m.payload.empty()) {
            removed.insert(m.topic);
        }
    }
    EXPECT_EQ(removed.size(), 69u);
    for (const std::string& t : removed) {
        EXPECT_NE(t.find("/a7_"), std::string::npos) << t;
    }

    // What Home Assistant finds when it starts now: the line and two devices.
    Subscriber late(broker, "homeassistant/#");
    late.sync();
    const auto retained = ConfigsSeen(late.messages());
    EXPECT_EQ(retained.size(), 1 + 2 * 69u);
    for (const auto& [t, n] : retained) {
        EXPECT_EQ(t.find("/a7_"), std::string::npos) << t;
    }
}

// Each channel's total and rate on a topic of its own: the numbers of the
// state published with them.
TEST_F(BusTest, ChannelTopicsCarryTheStatesTotalsAndRates) {
    TestBroker broker;
    grow();
    const ToolRun r = run(args(&broker, {"--interval", "100", "--count", "3", "--mqtt-channel-topics"}));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    Subscriber late(broker, "plant/test/#");
    late.sync();
    const auto all = late.messages();
    for (const std::uint8_t a : kAddresses) {
        const auto states = JsonOn(all, topic(a, "state"));
        ASSERT_EQ(states.size(), 1u) << "retained: the last one";
        const QJsonObject& s = states.back();
        EXPECT_EQ(s["seq"].toInteger(), 3);
        for (int c = 1; c <= 16; ++c) {
            const std::string channel = std::to_string(c) + "/";
            const auto total = On(all, topic(a, (channel + "total").c_str()));
            const auto rate = On(all, topic(a, (channel + "rate").c_str()));
            ASSERT_EQ(total.size(), 1u) << int(a) << " " << c;
            ASSERT_EQ(rate.size(), 1u) << int(a) << " " << c;
            EXPECT_EQ(QString::fromStdString(total[0]).toLongLong(), s["totals"].toArray()[c - 1].toInteger());
            EXPECT_DOUBLE_EQ(QString::fromStdString(rate[0]).toDouble(), s["rates"].toArray()[c - 1].toDouble());
        }
    }
}

// Anyone allowed to publish on Home Assistant's status topic or on the
// run's discovery list can flood them: here 3,000 "online" in 10 s and a
// list of 60,000 config topics of the run's own node, retained before the
// run starts and published again while it polls. The polling goes on as if
// nothing happened: every reading of every device reaches a subscriber, no
// round starts more than an interval late (by the run's own timestamps),
// the burst makes at most one re-announce, and the list removes nothing.
TEST_F(BusTest, AFloodOfOnlineAndAHugeDiscoveryListLoseNoReadingAndDelayNoRound) {
    constexpr int kIntervalMs = 500;
    constexpr int kRounds = 32;
    TestBroker broker;
    lornit::plant::ha::Setup setup;
    setup.line = lornit::plant::TopicLevel(host.path());
    setup.topics.base = "plant/test/" + setup.line;
    std::string list = "[";
    for (int i = 0; i < 60'000; ++i) {
        list += (i ? ",\"" : "\"") + setup.prefix + "/sensor/" + lornit::plant::ha::NodeId(setup) + "/x" +
                std::to_string(i) + "_total/config\"";
    }
    list += "]";
    Subscriber attacker(broker, "attacker/none");
    attacker.publish(setup.topics.discovery(), list, true);
    attacker.sync();

    Subscriber ha(broker, "homeassistant/#");
    Subscriber sub(broker, "plant/test/+/+/state");
    grow();
    ChildProcess p = start(args(&broker, {"--interval", QString::number(kIntervalMs), "--count",
                                          QString::number(kRounds), "--ha-discovery", "--json"}));
    ha.waitFor([](const auto& got) { return ConfigsSeen(got).size() >= kConfigsFor3; });
    ASSERT_EQ(ConfigsSeen(ha.messages()).size(), kConfigsFor3);

    // 3,000 in 10 s, the list again now and then.
    const auto floodStart = std::chrono::steady_clock::now();
    for (int i = 0; i < 3000; ++i) {
        attacker.publish("homeassistant/status", "online");
        if (i % 1000 == 500) {
            attacker.publish(setup.topics.discovery(), list, true);
        }
        std::this_thread::sleep_until(floodStart + std::chrono::microseconds(3333 * (i + 1)));
    }
    const auto floodMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - floodStart).count();
    ASSERT_TRUE(p.waitForExit(kRunMs));
    const QString err = QString::fromUtf8(p.readErr());
    EXPECT_EQ(p.exitCode(), 0) << err.toStdString();

    // The run's own record: every round, each device once, on time.
    std::map<int, std::vector<qint64>> printed;
    std::map<int, std::vector<qint64>> startsMs;  // per device, its cycles' timestamps
    for (const QByteArray& line : p.readOut().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o["type"].toString() != "reading") {
            continue;
        }
        printed[o["address"].toInt()].push_back(o["seq"].toInteger());
        startsMs[o["address"].toInt()].push_back(
            QDateTime::fromString(o["timestamp"].toString(), Qt::ISODateWithMs).toMSecsSinceEpoch());
    }
    qint64 worstLateMs = 0;
    for (const std::uint8_t a : kAddresses) {
        ASSERT_EQ(printed[a], OneTo(kRounds)) << int(a);
        const auto& t = startsMs[a];
        for (std::size_t k = 1; k < t.size(); ++k) {
            worstLateMs = std::max(worstLateMs, t[k] - t[k - 1] - kIntervalMs);
        }
    }
    EXPECT_LT(worstLateMs, kIntervalMs) << "a round started more than an interval late";

    // Every reading reached the subscriber, none was dropped.
    const auto all = sub.waitFor([&](const auto& got) {
        return std::all_of(std::begin(kAddresses), std::end(kAddresses), [&](std::uint8_t a) {
            const auto states = JsonOn(got, topic(a, "state"));
            return !states.empty() && states.back()["seq"].toInteger() == kRounds;
        });
    });
    for (const std::uint8_t a : kAddresses) {
        int repeats = 0;
        EXPECT_EQ(FirstArrivals(JsonOn(all, topic(a, "state")), repeats), OneTo(kRounds)) << int(a);
    }
    EXPECT_TRUE(err.contains(", dropped: 0,")) << err.toStdString();

    // At most one re-announce during the burst (the next is due a minute
    // after the first), and not one removal from the hostile list.
    ha.sync();
    const auto configs = ha.messages();
    int removals = 0;
    int most = 0;
    for (const Received& m : configs) {
        removals += IsConfig(m) && m.payload.empty() ? 1 : 0;
    }
    for (const auto& [t, n] : ConfigsSeen(configs)) {
        most = std::max(most, n);
        EXPECT_LE(n, 2) << t;
    }
    EXPECT_EQ(removals, 0);
    EXPECT_EQ(err.count("is ignored: it lists more than"), 1) << err.toStdString();
    std::cout << "[ measured ] worst round lateness " << worstLateMs << " ms, config messages per topic at most "
              << most << " (re-announces: " << most - 1 << "), removals " << removals << ", 3000 online in "
              << floodMs << " ms\n";
}
