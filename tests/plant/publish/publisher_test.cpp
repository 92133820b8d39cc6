// The publisher against a real mosquitto broker: order and completeness
// across an outage, the bounded queue, refused credentials and TLS.
#include "plant/publish/mqtt_publisher.h"
#include "tests/support/test_broker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using lornit::plant::BrokerAddress;
using lornit::plant::Credentials;
using lornit::plant::MqttPublisher;
using lornit::plant::PublisherOptions;
using namespace planttest;
using namespace std::chrono_literals;

namespace {

// Gathers every line the publisher passes to its note callback; the mutex orders the callback's
// appends against the test's reads through all().
struct Notes {
    std::mutex mutex;
    std::vector<std::string> lines;
    // Joins the lines under the lock, each followed by a newline, so a failed assertion can print
    // everything said so far; with no lines it returns an empty string.
    std::string all() {
        std::lock_guard lock(mutex);
        std::string s;
        for (const auto& l : lines) {
            s += l + "\n";
        }
        return s;
    }
};

// Builds options aimed at the given test broker with valid credentials. The 50 to 200 ms backoff
// keeps reconnection fast, so an outage of a few hundred milliseconds already sees several
// attempts. With tls the host is localhost instead of 127.0.0.1. The TLS test below overrides it
// to try both.
PublisherOptions Options(const TestBroker& broker, Notes& notes, bool tls = false) {
    PublisherOptions o;
    std::string error;
    o.broker = BrokerAddress{tls ? "localhost" : "127.0.0.1", broker.port(), tls};
    o.credentials = Credentials{kUser, kPassword};
    // The process id makes the client id differ between test processes.
    o.clientId = "lornit-test-pub-" + std::to_string(::getpid());
    o.availabilityTopic = "t/availability";
    o.droppedTopic = "t/dropped";
    o.backoffMin = 50ms;
    o.backoffMax = 200ms;
    // notes is captured by reference, so it must outlive every publisher built from these options.
    o.note = [&notes](const std::string& line) {
        std::lock_guard lock(notes.mutex);
        notes.lines.push_back(line);
    };
    return o;
}

// Returns the decimal strings from..to inclusive, e.g. Numbers(8, 12) is {"8", "9", "10", "11",
// "12"}, and an empty vector when from > to.
std::vector<std::string> Numbers(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) {
        out.push_back(std::to_string(i));
    }
    return out;
}

// Publishes one message per number in ascending order on t/data, so what the subscriber receives
// can be compared with Numbers().
void PublishNumbers(MqttPublisher& p, int from, int to) {
    for (int i = from; i <= to; ++i) {
        p.publish("t/data", std::to_string(i), false);
    }
}

// Runs three phases: 1 to 5 with the broker up, 6 to 40 while it is stopped, and 41 to 45 after it
// returns. Comparing the received list with Numbers(1, 45) fails on any loss, duplicate or
// reordering across the outage.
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
    // The 300 ms pause is longer than the 200 ms longest backoff, so the publisher has already
    // tried and failed to reconnect.
    EXPECT_FALSE(pub.connected());
    broker.start();
    ASSERT_TRUE(pub.flush(20s)) << notes.all();
    PublishNumbers(pub, 41, 45);  // after the backlog
    ASSERT_TRUE(pub.flush(20s));

    // The predicate sees every message received so far. Waiting for at least 45 and then requiring
    // equality also catches extra copies.
    const auto got = sub.waitFor([](const auto& all) { return On(all, "t/data").size() >= 45; });
    EXPECT_EQ(On(got, "t/data"), Numbers(1, 45));
    EXPECT_EQ(pub.dropped(), 0u);
    const std::string said = notes.all();
    EXPECT_NE(said.find("unreachable"), std::string::npos) << said;
    EXPECT_NE(said.find("reconnected"), std::string::npos) << said;
    // The first availability message must be online, so the publisher announced itself on
    // availabilityTopic when it connected.
    EXPECT_EQ(On(got, "t/availability").front(), "online");

    pub.stop();  // says goodbye
    // Waits until the last availability message seen is offline, which stop() must cause.
    const auto after = sub.waitFor([](const auto& all) { return On(all, "t/availability").back() == "offline"; });
    EXPECT_EQ(On(after, "t/availability").back(), "offline");
}

// With queueEntries 5 and the broker down, publishing 1 to 12 keeps only the newest five. That
// drops 12 - 5 = 7, so 8 to 12 arrive and t/dropped carries "7" once the broker is back.
TEST(Publisher, AFullQueueDropsTheOldestCountsThemAndPublishesTheCount) {
    TestBroker broker;
    Subscriber sub(broker, "t/#");
    Notes notes;
    PublisherOptions o = Options(broker, notes);
    o.queueEntries = 5;
    MqttPublisher pub(o);
    // The first flush and the wait for an availability message make sure the publisher was
    // connected, and seen, before the outage. The queue then holds only the twelve data messages.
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

// Each bad login (wrong password, unknown user, no credentials) must make flush fail. It must
// leave a failure text that gives the refusal and the broker's reason without ever containing the
// password.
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
        // Overrides the valid credentials Options set, including with nullopt for none at all.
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
    // Each search resumes one character past the last hit, so every occurrence is counted. Exactly
    // one per case is expected.
    for (auto at = log.find("not authorised"); at != std::string::npos; at = log.find("not authorised", at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, std::size(cases)) << log;
}

// The chain up to the given CA and the broker's name are both checked (the
// context is the publisher's own, built from the CA text), and the failure
// says which of them failed.
TEST(Publisher, TlsChecksTheChainAndTheNameAndSaysWhichFailed) {
    // otherName's certificate names broker.example and is checked with its own CA, otherCa.
    // Pairing hosts, brokers and CAs in the cases below separates a chain failure from a name
    // failure.
    TestBroker broker(/*tls=*/true);
    TestBroker otherName(BrokerOptions::TlsFor("broker.example"));
    std::string error;
    // Both reads share error, so the assertion shows the message of whichever read wrote it last.
    const auto ca = lornit::plant::ReadCaFile(broker.caFile(), error);
    const auto otherCa = lornit::plant::ReadCaFile(otherName.caFile(), error);
    ASSERT_TRUE(ca && otherCa) << error;
    // The subscriber connects over TLS using the broker's own CA file, to receive what the two
    // passing cases publish.
    Subscriber sub(broker, "t/#", broker.caFile());

    struct Case {
        const char* name;
        const TestBroker& broker;
        const char* host;
        const std::optional<std::string>& ca;
        const char* failure;  // nullptr: published
    };
    // The first two cases accept the same certificate by name and by address. "another CA" fails
    // on the chain. The last two pass the chain, since otherCa issued otherName's certificate, and
    // fail only on the name.
    const Case cases[] = {
        {"by name", broker, "localhost", ca, nullptr},
        {"by address", broker, "127.0.0.1", ca, nullptr},
        {"without the CA", broker, "localhost", std::nullopt,
         "certificate could not be verified (give its CA with --mqtt-ca): unable to get local issuer certificate"},
        {"another CA", broker, "localhost", otherCa, "certificate could not be verified against "},
        {"made out to another name", otherName, "localhost", otherCa,
         "the broker's certificate does not name localhost (the host name does not match)"},
        {"made out to another name, by address", otherName, "127.0.0.1", otherCa,
         "the broker's certificate does not name 127.0.0.1 (the host name does not match)"},
    };
    for (const Case& c : cases) {
        Notes notes;
        PublisherOptions o = Options(c.broker, notes, true);
        o.broker.host = c.host;
        // caFile is only the name used in messages while caPem carries the text. The case without
        // a CA leaves both at their defaults.
        if (c.ca) {
            o.caFile = "ca.pem";
            o.caPem = *c.ca;
        }
        MqttPublisher pub(o);
        pub.publish("t/data", c.name, false);
        // flush must succeed exactly for the cases with no expected failure.
        EXPECT_EQ(pub.flush(20s), c.failure == nullptr) << c.name << "\n" << notes.all();
        const auto failure = pub.failure();
        if (c.failure == nullptr) {
            // gtest evaluates the text after << only when the expectation fails, that is when
            // failure holds a value, so *failure is never applied to an empty optional.
            EXPECT_FALSE(failure) << c.name << ": " << *failure;
            continue;
        }
        ASSERT_TRUE(failure) << c.name << "\n" << notes.all();
        EXPECT_NE(failure->find(c.failure), std::string::npos) << c.name << ": " << *failure;
    }
    // Only the passing cases publish, and each uses its name as payload. Exactly "by name" then
    // "by address" must arrive.
    const auto got = sub.waitFor([](const auto& all) { return On(all, "t/data").size() >= 2; });
    EXPECT_EQ(On(got, "t/data"), (std::vector<std::string>{"by name", "by address"}));
}

// An empty text, plain words and a certificate block with invalid contents must each make the
// constructor report failure. The broker log then must show that none of them connected.
TEST(Publisher, ACaTextWithoutACertificateFailsBeforeConnecting) {
    TestBroker broker(/*tls=*/true);
    Notes notes;
    PublisherOptions o = Options(broker, notes, true);
    o.caFile = "ca.pem";
    const char* const texts[] = {"", "not a certificate\n",
                                 "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"};
    for (const char* pem : texts) {
        o.caPem = pem;
        MqttPublisher pub(o);
        // Read straight after construction, with no publish or flush first.
        const auto failure = pub.failure();  // at once
        ASSERT_TRUE(failure) << pem;
        EXPECT_NE(failure->find("the CA file ca.pem holds"), std::string::npos) << *failure;
    }
    broker.stop();
    // Stopping first makes the broker write its log, so a missing "New client connected" line
    // means no publisher reached it.
    EXPECT_EQ(broker.log().find("New client connected"), std::string::npos) << broker.log();
}

// A broker that takes every connection and drops it again (here: at the
// first message, too big for it) is said once, then summed up at most once
// a period, and at the end.
TEST(Publisher, ABrokerThatDropsEveryConnectionIsSaidOnceThenSummedUp) {
    // With max_packet_size 300, the 400-byte message published below is too big, so every
    // connection is accepted and then cut.
    TestBroker broker(BrokerOptions::Config("max_packet_size 300\n"));
    Notes notes;
    PublisherOptions o = Options(broker, notes);
    // With a 1 s period and a run of about 3.5 s, only a handful of summary lines are allowed (see
    // periods below).
    o.dropSummaryEvery = 1s;
    const auto began = std::chrono::steady_clock::now();
    {
        MqttPublisher pub(o);
        pub.publish("t/data", std::string(400, 'x'), false);
        std::this_thread::sleep_for(3500ms);
        EXPECT_FALSE(pub.failure());
    }
    const auto took = std::chrono::steady_clock::now() - began;
    // Whole seconds elapsed, e.g. 3 for a run of 3.6 s. One summary a period plus the final one
    // then allows at most 3 + 1 = 4.
    const auto periods = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    std::vector<std::string> lines;
    {
        // Copies under the lock so the counts below work on a fixed list.
        std::lock_guard lock(notes.mutex);
        lines = notes.lines;
    }
    const auto count = [&](const std::string& what) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(what) != std::string::npos; });
    };
    const std::string all = notes.all();
    // The order expected is: first connect, one unreachable, one reconnected, then nothing but
    // summaries. So the total must be summaries + 3.
    ASSERT_GE(lines.size(), 4u) << all;
    EXPECT_NE(lines[0].find("connected to mqtt://127.0.0.1"), std::string::npos) << all;
    EXPECT_NE(lines[1].find("unreachable"), std::string::npos) << all;
    EXPECT_NE(lines[2].find("reconnected to mqtt://127.0.0.1"), std::string::npos) << all;
    EXPECT_EQ(count("unreachable ("), 1) << all;
    EXPECT_EQ(count("reconnected"), 1) << all;
    const auto summaries = count("dropped the connection again");
    EXPECT_EQ(summaries + 3, static_cast<long>(lines.size())) << all;
    // One a period at most, the last when publishing ended.
    EXPECT_GE(summaries, 2) << all;
    EXPECT_LE(summaries, periods + 1) << all;
    EXPECT_NE(lines.back().find("dropped the connection again"), std::string::npos) << all;

    // Nor is the broker hammered: no connection holds for the longest pause
    // (200 ms here), so the pause grows to it and stays there.
    broker.stop();  // the broker writes its whole log when it ends
    const std::string log = broker.log();
    long connections = 0;
    for (auto at = log.find("New client connected"); at != std::string::npos;
         at = log.find("New client connected", at + 1)) {
        ++connections;
    }
    // Allows 4 connections plus one per 200 ms (backoffMax) of run time, e.g. a 3600 ms run
    // permits 4 + 18 = 22.
    EXPECT_LE(connections, 4 + std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 200) << log;
}

}  // namespace
