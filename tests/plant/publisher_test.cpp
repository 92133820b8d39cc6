// The publisher against a real mosquitto broker: order and completeness
// across an outage, the bounded queue, refused credentials and TLS.
#include "mqtt_publisher.h"
#include "test_broker.h"

#include <gtest/gtest.h>

#include <memory>

using lornit::plant::BrokerAddress;
using lornit::plant::Credentials;
using lornit::plant::MqttPublisher;
using lornit::plant::PublisherOptions;
using namespace planttest;
using namespace std::chrono_literals;

namespace {

// Gathers the publisher's note lines; the mutex orders the callback's appends against the test's
// reads.
struct Notes {
    std::mutex mutex;
    std::vector<std::string> lines;
    // Joins the lines under the lock, each followed by a newline, for assertion messages.
    std::string all() {
        std::lock_guard lock(mutex);
        std::string s;
        for (const auto& l : lines) {
            s += l + "\n";
        }
        return s;
    }
};

// Options pointed at the test broker with valid credentials and a 50 to 200 ms backoff, so
// reconnection attempts come quickly. With tls the host is localhost rather than the address.
PublisherOptions Options(const TestBroker& broker, Notes& notes, bool tls = false) {
    PublisherOptions o;
    std::string error;
    o.broker = BrokerAddress{tls ? "localhost" : "127.0.0.1", broker.port(), tls};
    o.credentials = Credentials{kUser, kPassword};
    o.clientId = "lornit-test-pub-" + std::to_string(::getpid());
    o.availabilityTopic = "t/availability";
    o.droppedTopic = "t/dropped";
    o.backoffMin = 50ms;
    o.backoffMax = 200ms;
    // notes is captured by reference and must outlive every publisher built from these options.
    o.note = [&notes](const std::string& line) {
        std::lock_guard lock(notes.mutex);
        notes.lines.push_back(line);
    };
    return o;
}

// Decimal strings from..to inclusive, e.g. Numbers(1, 3) is {"1", "2", "3"}.
std::vector<std::string> Numbers(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) {
        out.push_back(std::to_string(i));
    }
    return out;
}

void PublishNumbers(MqttPublisher& p, int from, int to) {
    for (int i = from; i <= to; ++i) {
        p.publish("t/data", std::to_string(i), false);
    }
}

// Publishes 1 to 5, stops the broker for 6 to 40, restarts it and adds 41 to 45. The subscriber
// must then hold exactly 1 to 45 in order, with nothing dropped.
TEST(Publisher, EverythingQueuedDuringAnOutageArrivesInOrderOnce) {
    TestBroker broker;
    Subscriber sub(broker, "t/#");
    Notes notes;
    MqttPublisher pub(Options(broker, notes));
    PublishNumbers(pub, 1, 5);
    ASSERT_TRUE(pub.flush(20s)) << notes.all();
    sub.waitFor([](const auto& all) { return On(all, "t/data").size() >= 5; });
    sub.sync();  // else the broker may stop with 1-5 unacknowledged by the subscriber

    broker.stop();
    PublishNumbers(pub, 6, 40);  // the broker is away for these
    std::this_thread::sleep_for(300ms);  // a few reconnection attempts fail
    // 300 ms exceeds the 200 ms longest backoff, so reconnection has failed at least once by now.
    EXPECT_FALSE(pub.connected());
    broker.start();
    ASSERT_TRUE(pub.flush(20s)) << notes.all();
    PublishNumbers(pub, 41, 45);  // after the backlog
    ASSERT_TRUE(pub.flush(20s));

    const auto got = sub.waitFor([](const auto& all) { return On(all, "t/data").size() >= 45; });
    EXPECT_EQ(On(got, "t/data"), Numbers(1, 45));
    EXPECT_EQ(pub.dropped(), 0u);
    const std::string said = notes.all();
    EXPECT_NE(said.find("unreachable"), std::string::npos) << said;
    EXPECT_NE(said.find("reconnected"), std::string::npos) << said;
    EXPECT_EQ(On(got, "t/availability").front(), "online");

    pub.stop();  // says goodbye
    // stop() must leave offline as the last availability message.
    const auto after = sub.waitFor([](const auto& all) { return On(all, "t/availability").back() == "offline"; });
    EXPECT_EQ(On(after, "t/availability").back(), "offline");
}

// A queue of 5 fed 12 messages during an outage drops the oldest 7. 8 to 12 arrive after the
// restart, and t/dropped carries "7".
TEST(Publisher, AFullQueueDropsTheOldestCountsThemAndPublishesTheCount) {
    TestBroker broker;
    Subscriber sub(broker, "t/#");
    Notes notes;
    PublisherOptions o = Options(broker, notes);
    o.queueEntries = 5;
    MqttPublisher pub(o);
    // Connecting and seeing availability before the outage keeps the queue down to the twelve data
    // messages.
    ASSERT_TRUE(pub.flush(20s));
    sub.waitFor([](const auto& all) { return !On(all, "t/availability").empty(); });
    sub.sync();

    broker.stop();
    PublishNumbers(pub, 1, 12);
    EXPECT_EQ(pub.dropped(), 7u);
    EXPECT_NE(notes.all().find("queue is full (5 messages): dropping the oldest"), std::string::npos)
        << notes.all();
    broker.start();
    ASSERT_TRUE(pub.flush(20s)) << notes.all();

    const auto got = sub.waitFor([](const auto& all) {
        return On(all, "t/data").size() >= 5 && !On(all, "t/dropped").empty();
    });
    EXPECT_EQ(On(got, "t/data"), Numbers(8, 12));
    EXPECT_EQ(On(got, "t/dropped"), std::vector<std::string>{"7"});
    EXPECT_NE(notes.all().find("7 oldest messages were dropped meanwhile (7 in all)"), std::string::npos)
        << notes.all();
}

// Each bad login must fail flush with a failure that names the refusal and "not authorised" but
// never contains the password.
TEST(Publisher, RefusedCredentialsEndPublishingWithAClearFailure) {
    TestBroker broker;
    struct Case {
        const char* name;
        std::optional<Credentials> credentials;
    };
    const Case cases[] = {
        {"wrong password", Credentials{kUser, "guess"}},
        {"unknown user", Credentials{"intruder", kPassword}},
        {"none", std::nullopt},
    };
    for (const Case& c : cases) {
        Notes notes;
        PublisherOptions o = Options(broker, notes);
        // Replaces the valid credentials, with nullopt meaning none are sent.
        o.credentials = c.credentials;
        MqttPublisher pub(o);
        pub.publish("t/data", "1", false);
        EXPECT_FALSE(pub.flush(20s)) << c.name;
        const auto failure = pub.failure();
        ASSERT_TRUE(failure) << c.name;
        EXPECT_NE(failure->find("refused the connection"), std::string::npos) << *failure;
        EXPECT_NE(failure->find("not authorised"), std::string::npos) << *failure;
        EXPECT_EQ(failure->find(kPassword), std::string::npos) << *failure;
    }
    // Each refusal was one attempt, not a retry loop (a retry would come
    // within 50 ms; the broker writes its whole log when it ends).
    std::this_thread::sleep_for(200ms);
    broker.stop();
    const std::string log = broker.log();
    std::size_t refusals = 0;
    // Resuming one character past each hit counts every occurrence. There must be one per case,
    // not a series of retries.
    for (auto at = log.find("not authorised"); at != std::string::npos; at = log.find("not authorised", at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, std::size(cases)) << log;
}

// The first publisher is given the broker's CA file and must deliver "over tls". The second has no
// CA file and must fail verification with a failure mentioning --mqtt-ca.
TEST(Publisher, TlsWorksWithTheBrokersCaAndFailsClearlyWithoutIt) {
    TestBroker broker(/*tls=*/true);
    Subscriber sub(broker, "t/#", broker.caFile());
    {
        Notes notes;
        PublisherOptions o = Options(broker, notes, true);
        o.caFile = broker.caFile();
        MqttPublisher pub(o);
        pub.publish("t/data", "over tls", false);
        // value_or("") prints the failure text if there is one without dereferencing an empty
        // optional.
        EXPECT_TRUE(pub.flush(20s)) << notes.all() << pub.failure().value_or("");
        const auto got = sub.waitFor([](const auto& all) { return !On(all, "t/data").empty(); });
        EXPECT_EQ(On(got, "t/data"), std::vector<std::string>{"over tls"});
    }
    Notes notes;
    MqttPublisher pub(Options(broker, notes, true));  // the system's CAs do not know the test CA
    pub.publish("t/data", "never", false);
    EXPECT_FALSE(pub.flush(20s));
    const auto failure = pub.failure();
    ASSERT_TRUE(failure) << notes.all();
    EXPECT_NE(failure->find("certificate could not be verified"), std::string::npos) << *failure;
    EXPECT_NE(failure->find("--mqtt-ca"), std::string::npos) << *failure;
}

}  // namespace
