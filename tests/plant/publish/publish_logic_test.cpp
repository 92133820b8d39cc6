// Publishing's pure logic: the outbound queue, topics, broker addresses and
// credentials files. No broker.
#include "plant/publish/mqtt_config.h"
#include "plant/publish/outbound_queue.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <fstream>

using namespace lornit::plant;
using lornit::Reading;
using namespace std::chrono_literals;

namespace {

Outbound Msg(int n) { return {"t", std::to_string(n), false, 0}; }

std::vector<std::string> Payloads(OutboundQueue& q, std::size_t window) {
    std::vector<std::string> out;
    while (Outbound* m = q.nextToSend(window)) {
        out.push_back(m->payload);
        q.sent(*m, static_cast<int>(out.size()) + 1000);
    }
    return out;
}

TEST(OutboundQueue, EntriesLeaveOnlyWhenAcknowledgedAndGoOutAgainInOrder) {
    OutboundQueue q(100, 1 << 20);
    for (int i = 1; i <= 5; ++i) {
        q.push(Msg(i));
    }
    // At most three waiting for their acknowledgement.
    int mid = 0;
    std::vector<int> mids;
    while (Outbound* m = q.nextToSend(3)) {
        q.sent(*m, ++mid);
        mids.push_back(mid);
    }
    EXPECT_EQ(mids.size(), 3u);
    EXPECT_TRUE(q.acknowledged(2));  // out of order is fine
    EXPECT_FALSE(q.acknowledged(2));
    EXPECT_FALSE(q.acknowledged(0));
    EXPECT_EQ(q.size(), 4u);
    // The connection breaks: 1 and 3 were not acknowledged and lead again.
    q.connectionLost();
    EXPECT_EQ(Payloads(q, 10), (std::vector<std::string>{"1", "3", "4", "5"}));
    EXPECT_EQ(q.dropped(), 0u);
}

TEST(OutboundQueue, OverflowDropsTheOldestByCountAndBySize) {
    OutboundQueue q(3, 1 << 20);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(q.push(Msg(i)), 0u);
    }
    Outbound* first = q.nextToSend(1);
    q.sent(*first, 7);
    EXPECT_EQ(q.push(Msg(4)), 1u);  // "1" goes although it was sent
    EXPECT_EQ(q.inFlight(), 0u);
    EXPECT_FALSE(q.acknowledged(7));
    EXPECT_EQ(q.push(Msg(5)), 1u);
    EXPECT_EQ(q.dropped(), 2u);
    EXPECT_EQ(Payloads(q, 10), (std::vector<std::string>{"3", "4", "5"}));

    const std::size_t cost = OutboundQueue::Cost(Msg(1));
    OutboundQueue bySize(100, 2 * cost);
    for (int i = 1; i <= 4; ++i) {
        bySize.push(Msg(i));
    }
    EXPECT_EQ(bySize.size(), 2u);
    EXPECT_EQ(bySize.bytes(), 2 * cost);
    EXPECT_EQ(Payloads(bySize, 10), (std::vector<std::string>{"3", "4"}));
}

// Configs: one per topic waits, the newest payload; a thousand asks for the
// same configs are one message each; beyond its bounds a topic is refused,
// and what was in flight when the connection broke goes out again unless a
// newer payload for its topic waits.
TEST(LatestPerTopic, OneWaitingPerTopicTheNewestAndBounded) {
    LatestPerTopic lane(3, 1 << 20);
    for (int round = 0; round < 1000; ++round) {
        for (const char* t : {"a", "b", "c"}) {
            EXPECT_TRUE(lane.push(t, std::string(t) + std::to_string(round)));
        }
    }
    EXPECT_EQ(lane.size(), 3u);
    EXPECT_FALSE(lane.push("d", "d0")) << "a fourth topic is beyond the bound";
    EXPECT_EQ(lane.refused(), 1u);

    std::vector<std::string> sent;
    int mid = 0;
    while (Outbound* m = lane.nextToSend(2)) {
        EXPECT_TRUE(m->retain);
        sent.push_back(m->topic + "=" + m->payload);
        lane.sent(*m, ++mid);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"a=a999", "b=b999"})) << "two in flight at most";
    EXPECT_TRUE(lane.acknowledged(1));
    EXPECT_FALSE(lane.acknowledged(1));
    EXPECT_TRUE(lane.push("b", "b-new"));  // while "b" is in flight: waits again
    lane.connectionLost();
    sent.clear();
    while (Outbound* m = lane.nextToSend(10)) {
        sent.push_back(m->topic + "=" + m->payload);
        lane.sent(*m, ++mid);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"c=c999", "b=b-new"})) << "b999 is not sent again";
    for (int i = 3; i <= mid; ++i) {
        lane.acknowledged(i);
    }
    EXPECT_TRUE(lane.empty());

    const std::size_t cost = OutboundQueue::Cost({"t1", "x", true, 0});
    LatestPerTopic bySize(100, 2 * cost);
    EXPECT_TRUE(bySize.push("t1", "x"));
    EXPECT_TRUE(bySize.push("t2", "x"));
    EXPECT_FALSE(bySize.push("t3", "x"));
    EXPECT_FALSE(bySize.push("t1", "longer")) << "a bigger payload beyond the bytes";
    EXPECT_TRUE(bySize.push("t1", "y"));
}

// A store keeps a message until the queue is done with it: acknowledged or
// dropped. Messages without a key (no store) leave nothing to forget.
TEST(OutboundQueue, SaysWhichStoredMessagesLeft) {
    OutboundQueue q(3, 1 << 20);
    for (int i = 1; i <= 4; ++i) {
        Outbound m = Msg(i);
        m.key = i == 2 ? 0 : static_cast<std::uint64_t>(100 + i);
        q.push(std::move(m));  // the fourth pushes "1" out
    }
    EXPECT_EQ(q.takeDone(), (std::vector<std::uint64_t>{101}));
    Outbound* m = q.nextToSend(5);
    q.sent(*m, 1);  // "2", without a key
    m = q.nextToSend(5);
    q.sent(*m, 2);  // "3"
    EXPECT_TRUE(q.acknowledged(2));
    EXPECT_TRUE(q.acknowledged(1));
    EXPECT_EQ(q.takeDone(), (std::vector<std::uint64_t>{103}));
    EXPECT_TRUE(q.takeDone().empty()) << "each said once";
}

TEST(Topics, PortNamesBecomeOneSafeLevel) {
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/ttyUSB0", "ttyUSB0"},
        {"/dev/serial/by-id/usb-FTDI_A+B#1", "serial_by-id_usb-FTDI_A_B_1"},
        {"COM3", "COM3"},
        {"//x", "x"},
        {"/", "_"},
        {"a b\tc", "a_b_c"},
    };
    for (const auto& [port, level] : cases) {
        EXPECT_EQ(TopicLevel(port), level) << port;
    }
    const Topics t{"lornit/pc7/ttyUSB0"};
    EXPECT_EQ(t.state(5), "lornit/pc7/ttyUSB0/5/state");
    EXPECT_EQ(t.events(5), "lornit/pc7/ttyUSB0/5/events");
    EXPECT_EQ(t.availability(), "lornit/pc7/ttyUSB0/availability");

    std::string error;
    EXPECT_EQ(CheckTopicPrefix("plant/hall2/", error).value_or("?"), "plant/hall2");
    EXPECT_EQ(CheckTopicPrefix("цех/2", error).value_or("?"), "цех/2");
    // What libmosquitto refuses to send: control characters (C0, DEL, C1),
    // bytes that are not UTF-8, an overlong form, a surrogate, a noncharacter.
    for (const char* bad : {"", "/", "a/+/b", "a/#", "a//b", "/a", "a\x1b[2J", "a\rb", "a\x7f", "a\xc2\x85",
                            "a\xff", "a\xc0\xaf", "a\xed\xa0\x80", "a\xef\xbf\xbf", "a\xe2\x82"}) {
        EXPECT_FALSE(CheckTopicPrefix(bad, error)) << bad;
    }
}

TEST(BrokerUrl, SchemesPortsAndRefusals) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        bool tls;
    };
    const Case cases[] = {
        {"mqtt://broker.local", true, "broker.local", 1883, false},
        {"mqtt://10.0.0.5:11883/", true, "10.0.0.5", 11883, false},
        {"mqtts://broker", true, "broker", 8883, true},
        {"mqtts://[::1]:9000", true, "::1", 9000, true},
        {"mqtt://user:secret@broker", false, "", 0, false},  // would show in ps
        {"http://broker", false, "", 0, false},
        {"mqtt://", false, "", 0, false},
        {"mqtt://broker:", false, "", 0, false},
        {"mqtt://broker:70000", false, "", 0, false},
        {"mqtt://broker:1883/x", false, "", 0, false},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto a = ParseBrokerUrl(c.url, error);
        ASSERT_EQ(a.has_value(), c.ok) << c.url << ": " << error;
        if (a) {
            EXPECT_EQ(a->host, c.host) << c.url;
            EXPECT_EQ(a->port, c.port) << c.url;
            EXPECT_EQ(a->tls, c.tls) << c.url;
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find("secret"), std::string::npos);
        }
    }
}

TEST(Credentials, FileFormatAndItsPermissions) {
    const std::string path = ::testing::TempDir() + "plant_credentials";
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"# plant broker\nusername=hall2\npassword=p=w d\n", true},
        {"username=hall2\r\npassword=p=w d\r\n", true},
        {"username=hall2\n", false},
        {"username=hall2\npassword=p=w d\nhall2:secret\n", false},
    };
    for (const Case& c : cases) {
        std::ofstream(path) << c.text;
        std::string error, warning;
        ::chmod(path.c_str(), 0600);
        const auto got = ReadCredentialsFile(path, error, warning);
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        EXPECT_TRUE(warning.empty());
        if (got) {
            EXPECT_EQ(got->username, "hall2");
            EXPECT_EQ(got->password, "p=w d");
        } else {
            EXPECT_EQ(error.find("secret"), std::string::npos) << "a secret in a message";
        }
    }
    ::chmod(path.c_str(), 0644);
    std::string error, warning;
    EXPECT_TRUE(ReadCredentialsFile(path + "x", error, warning) == std::nullopt);
    std::ofstream(path) << "username=a\npassword=b\n";
    EXPECT_TRUE(ReadCredentialsFile(path, error, warning));
    EXPECT_NE(warning.find("chmod 600"), std::string::npos);
    std::remove(path.c_str());
}

}  // namespace
