// Home Assistant discovery configs as pure messages: what each entity
// carries, how the channel map names and scales it, and which configs of an
// earlier run are stale.
#include "plant/publish/ha_discovery.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <set>

using namespace lornit::plant;
using namespace lornit::plant::ha;
using HaSetup = lornit::plant::ha::Setup;  // gtest has a Setup of its own

namespace {

HaSetup MakeSetup(const std::string& base = "lornit/pc1/hall-2", const std::string& line = "hall-2") {
    HaSetup s;
    s.topics.base = base;
    s.line = line;
    s.version = "1.3";
    return s;
}

ReadingRecord Record(std::uint8_t address) {
    ReadingRecord r;
    r.line = {"hall-2", "/dev/ttyUSB0", 19200};
    r.address = address;
    r.id = QStringLiteral("ЛОРНИТ-16 зав. № 00%1").arg(address);
    r.version = QStringLiteral("ПО вер. 2.07");
    return r;
}

QJsonObject Parse(const Message& m) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(m.payload), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << m.topic << ": " << m.payload;
    EXPECT_TRUE(doc.isObject()) << m.topic;
    return doc.object();
}

// The leaf of a config topic: <prefix>/<component>/<node>/<object>/config.
std::string Object(const std::string& topic) {
    const auto end = topic.rfind('/');
    const auto begin = topic.rfind('/', end - 1) + 1;
    return topic.substr(begin, end - begin);
}

TEST(HaDiscovery, EveryConfigIsAnObjectWithWhatHomeAssistantNeedsAndIdsAreUnique) {
    const HaSetup s = MakeSetup();
    const std::string node = NodeId(s);
    std::set<QString> uniqueIds;
    std::set<std::string> topics;
    const auto collect = [&](const Message& m, const QJsonObject& o) {
        EXPECT_TRUE(uniqueIds.insert(o["unique_id"].toString()).second) << o["unique_id"].toString().toStdString();
        EXPECT_TRUE(topics.insert(m.topic).second) << m.topic;
        EXPECT_EQ(m.topic.rfind("homeassistant/", 0), 0u) << m.topic;
        EXPECT_NE(m.topic.find("/" + node + "/"), std::string::npos) << m.topic;
        for (const char* key : {"name", "unique_id", "state_topic", "device", "origin"}) {
            EXPECT_TRUE(o.contains(QLatin1String(key))) << m.topic << " lacks " << key;
        }
        EXPECT_EQ(o["origin"].toObject()["name"].toString(), "lornit-read");
        EXPECT_EQ(o["origin"].toObject()["sw_version"].toString(), "1.3");
    };

    const std::vector<Message> line = LineConfigs(s);
    ASSERT_EQ(line.size(), 1u);
    const QJsonObject process = Parse(line[0]);
    collect(line[0], process);
    EXPECT_EQ(process["state_topic"].toString().toStdString(), s.topics.availability());
    EXPECT_EQ(process["device"].toObject()["identifiers"].toArray()[0].toString().toStdString(), node);
    EXPECT_FALSE(process.contains("availability")) << "the line shows disconnected, not unavailable";

    for (const std::uint8_t address : {std::uint8_t{1}, std::uint8_t{5}, std::uint8_t{128}}) {
        const ReadingRecord r = Record(address);
        const std::vector<Message> configs = DeviceConfigs(s, r);
        EXPECT_EQ(configs.size(), 16u * 4 + 4 + 1);
        const std::vector<std::string> expectedTopics = DeviceConfigTopics(s, address);
        ASSERT_EQ(configs.size(), expectedTopics.size());
        std::map<std::string, int> kinds;
        for (std::size_t i = 0; i < configs.size(); ++i) {
            const Message& m = configs[i];
            EXPECT_EQ(m.topic, expectedTopics[i]);
            const QJsonObject o = Parse(m);
            collect(m, o);
            EXPECT_EQ(o["state_topic"].toString().toStdString(), s.topics.state(address));
            EXPECT_TRUE(o["value_template"].toString().contains("value_json")) << m.topic;
            const QJsonObject device = o["device"].toObject();
            EXPECT_EQ(device["identifiers"].toArray()[0].toString().toStdString(),
                      node + "_a" + std::to_string(address));
            EXPECT_EQ(device["name"].toString(), *r.id);
            EXPECT_EQ(device["sw_version"].toString(), *r.version);
            EXPECT_EQ(device["via_device"].toString().toStdString(), node);

            const std::string object = Object(m.topic);
            const std::string kind = object.substr(object.rfind('_') + 1);
            const bool binary = m.topic.find("/binary_sensor/") != std::string::npos;
            ++kinds[kind.rfind("limit", 0) == 0 ? "limit" : kind];
            // The link result shows while the device fails: only the
            // process decides whether it is available.
            const QJsonArray availability = o["availability"].toArray();
            if (kind == "link") {
                EXPECT_EQ(o["entity_category"].toString(), "diagnostic");
                ASSERT_EQ(availability.size(), 1);
            } else {
                ASSERT_EQ(availability.size(), 2) << m.topic;
                EXPECT_EQ(availability[1].toObject()["topic"].toString().toStdString(),
                          s.topics.deviceAvailability(address));
                EXPECT_EQ(o["availability_mode"].toString(), "all");
            }
            EXPECT_EQ(availability[0].toObject()["topic"].toString().toStdString(), s.topics.availability());
            if (kind == "total") {
                EXPECT_FALSE(binary);
                EXPECT_EQ(o["state_class"].toString(), "total_increasing");
            } else if (kind == "rate") {
                EXPECT_FALSE(binary);
                EXPECT_EQ(o["state_class"].toString(), "measurement");
            } else if (kind == "break" || kind == "short") {
                EXPECT_TRUE(binary);
                EXPECT_EQ(o["device_class"].toString(), "problem");
            } else {
                EXPECT_EQ(binary, kind != "link") << m.topic;
            }
        }
        EXPECT_EQ(kinds, (std::map<std::string, int>{
                             {"total", 16}, {"rate", 16}, {"break", 16}, {"short", 16}, {"limit", 4}, {"link", 1}}));
    }
}

TEST(HaDiscovery, TheChannelMapNamesUnitsAndScalesTheChannels) {
    struct Case {
        const char* what;
        ChannelInfo channel;
        const char* totalName;
        const char* totalUnit;  // nullptr: none
        const char* rateUnit;
        const char* scaling;  // in the total's template; nullptr: none
    };
    const Case cases[] = {
        {"not in the map", {}, "Channel 3 total", nullptr, "1/s", nullptr},
        {"named, with a unit and a weight", {"Hot water", "m³", 0.001, true}, "Hot water total", "m³", "m³/s",
         "(v * 0.001) | round(3)"},
        {"named, weight 1", {"Pulses", "", 1, true}, "Pulses total", nullptr, "1/s", nullptr},
        {"a unit without a name", {"", "kWh", 0.5, true}, "Channel 3 total", "kWh", "kWh/s", "(v * 0.5) | round(1)"},
        {"a name with a quote and a control character", {"A \"b\"\x07", "", 1, true}, "A \"b\"\\x07 total", nullptr,
         "1/s", nullptr},
    };
    const HaSetup s = MakeSetup();
    for (const Case& c : cases) {
        ReadingRecord r = Record(5);
        r.channels[2] = c.channel;
        const std::vector<Message> configs = DeviceConfigs(s, r);
        const QJsonObject total = Parse(configs[2 * 4]);
        const QJsonObject rate = Parse(configs[2 * 4 + 1]);
        const QJsonObject lamp = Parse(configs[2 * 4 + 2]);
        EXPECT_EQ(total["name"].toString().toStdString(), c.totalName) << c.what;
        EXPECT_EQ(total.contains("unit_of_measurement"), c.totalUnit != nullptr) << c.what;
        if (c.totalUnit != nullptr) {
            EXPECT_EQ(total["unit_of_measurement"].toString(), QString::fromUtf8(c.totalUnit)) << c.what;
        }
        EXPECT_EQ(rate["unit_of_measurement"].toString(), QString::fromUtf8(c.rateUnit)) << c.what;
        const QString totalTemplate = total["value_template"].toString();
        EXPECT_TRUE(totalTemplate.contains("t[2]")) << c.what << ": " << totalTemplate.toStdString();
        EXPECT_TRUE(rate["value_template"].toString().contains("value_json.rates[2]")) << c.what;
        EXPECT_TRUE(lamp["value_template"].toString().contains("value_json['break']")) << c.what;
        if (c.scaling != nullptr) {
            EXPECT_TRUE(totalTemplate.contains(c.scaling)) << c.what << ": " << totalTemplate.toStdString();
        } else {
            EXPECT_FALSE(totalTemplate.contains("*")) << c.what << ": " << totalTemplate.toStdString();
        }
        // The other channels keep their default names.
        EXPECT_EQ(Parse(configs[0])["name"].toString(), "Channel 1 total") << c.what;
    }
}

TEST(HaDiscovery, TheDeviceIsNamedByItsTextsOrItsAddress) {
    const HaSetup s = MakeSetup();
    ReadingRecord r = Record(7);
    r.id = QStringLiteral("LORNIT \"16\"\x1b[2J");
    r.version.reset();
    QJsonObject device = Parse(DeviceConfigs(s, r)[0])["device"].toObject();
    EXPECT_EQ(device["name"].toString(), "LORNIT \"16\"\\x1b[2J") << "printable, as on a terminal";
    EXPECT_FALSE(device.contains("sw_version"));

    r.id.reset();
    device = Parse(DeviceConfigs(s, r)[0])["device"].toObject();
    EXPECT_EQ(device["name"].toString(), "Address 7 on hall-2");
}

TEST(HaDiscovery, TheNodeIsStableAndTellsLinesOfTheSameNameApart) {
    const HaSetup a = MakeSetup("lornit/pc1/ttyUSB0", "ttyUSB0");
    EXPECT_EQ(NodeId(a), NodeId(MakeSetup("lornit/pc1/ttyUSB0", "ttyUSB0")));
    EXPECT_NE(NodeId(a), NodeId(MakeSetup("lornit/pc2/ttyUSB0", "ttyUSB0")));
    EXPECT_EQ(NodeId(a).rfind("lornit_ttyUSB0_", 0), 0u) << NodeId(a);
    const std::string odd = NodeId(MakeSetup("p/цех.2", "цех.2"));
    EXPECT_EQ(odd.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
              std::string::npos)
        << odd;
    HaSetup other = a;
    other.prefix = "ha";
    EXPECT_EQ(StatusTopic(other), "ha/status");
    EXPECT_EQ(DeviceConfigTopics(other, 3)[0].rfind("ha/sensor/" + NodeId(a) + "/", 0), 0u);
}

TEST(HaDiscovery, StaleTopicsAreAnEarlierRunsConfigsThisRunDoesNotPublish) {
    const HaSetup s = MakeSetup();
    std::vector<std::string> earlier;
    for (const std::uint8_t a : {std::uint8_t{1}, std::uint8_t{5}, std::uint8_t{7}}) {
        const auto t = DeviceConfigTopics(s, a);
        earlier.insert(earlier.end(), t.begin(), t.end());
    }
    std::vector<std::string> now = DeviceConfigTopics(s, 1);
    const auto five = DeviceConfigTopics(s, 5);
    now.insert(now.end(), five.begin(), five.end());
    EXPECT_EQ(StaleTopics(s, TopicList(earlier), now), DeviceConfigTopics(s, 7));

    HaSetup elsewhere = s;
    elsewhere.prefix = "old-prefix";
    const std::vector<std::string> moved = DeviceConfigTopics(elsewhere, 1);
    struct Case {
        const char* what;
        std::string listed;
        std::vector<std::string> stale;
    };
    const Case cases[] = {
        {"the same devices", TopicList(now), {}},
        {"no list", "", {}},
        {"not a list", "{\"topics\":1}", {}},
        {"under another discovery prefix", TopicList(moved), moved},
        {"another node's, a wildcard, not a config",
         TopicList({"homeassistant/sensor/lornit_x_00000000/a1_link/config",
                    "homeassistant/+/" + NodeId(s) + "/a9_link/config", s.topics.state(1)}),
         {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StaleTopics(s, c.listed, now), c.stale) << c.what;
    }
    EXPECT_EQ(ParseTopicList(TopicList(earlier)), earlier);
}

// The list comes from whoever may publish on its topic: a long one is
// refused whole before it costs anything, each stale topic is removed once,
// and only topics a broker can take count.
TEST(HaDiscovery, AListBeyondItsBoundsIsRefusedWholeAndEachStaleTopicCountsOnce) {
    const HaSetup s = MakeSetup();
    const std::vector<std::string> now = DeviceConfigTopics(s, 1);
    const std::vector<std::string> seven = DeviceConfigTopics(s, 7);
    std::vector<std::string> repeated;
    for (int i = 0; i < 100; ++i) {
        repeated.insert(repeated.end(), seven.begin(), seven.end());
    }
    std::string refused;
    EXPECT_EQ(StaleTopics(s, TopicList(repeated), now, &refused), seven);
    EXPECT_EQ(refused, "");

    std::vector<std::string> many;
    for (std::size_t i = 0; i <= kMaxListedTopics; ++i) {
        many.push_back(seven[i % seven.size()]);
    }
    EXPECT_TRUE(StaleTopics(s, TopicList(many), now, &refused).empty());
    EXPECT_NE(refused.find("more than " + std::to_string(kMaxListedTopics) + " topics"), std::string::npos)
        << refused;
    many.resize(kMaxListedTopics);
    EXPECT_EQ(StaleTopics(s, TopicList(many), now, &refused), seven) << "at the bound: taken";

    const std::string huge = "[\"" + std::string(kMaxListBytes, 'x') + "\"]";
    EXPECT_TRUE(ParseTopicList(huge, &refused).empty());
    EXPECT_NE(refused.find("longer than 4 MiB"), std::string::npos) << refused;
    EXPECT_TRUE(ParseTopicList("{\"a\":1}", &refused).empty());
    EXPECT_EQ(refused, "it is not a JSON array of topics");

    // A config topic of our node that no broker takes is no stale topic.
    std::string bad = seven[0];
    bad.insert(bad.rfind("/config"), "\x1b");
    EXPECT_TRUE(StaleTopics(s, TopicList({bad}), now).empty());
}

// Home Assistant's "online" in virtual time: one re-announce at once, then
// any number of asks make one more when the interval is over, none without.
TEST(Reannounce, ABurstIsOneNowAndOneAtTheEndOfTheInterval) {
    using namespace std::chrono;
    Reannounce gate(60s);
    const auto t0 = steady_clock::time_point() + hours(1);
    EXPECT_FALSE(gate.due(t0)) << "nothing asked";
    int announced = 0;
    for (int i = 0; i < 3000; ++i) {
        const auto now = t0 + milliseconds(i * 10 / 3);  // 3000 in 10 s
        gate.asked();
        announced += gate.due(now) ? 1 : 0;
    }
    EXPECT_EQ(announced, 1);
    EXPECT_FALSE(gate.due(t0 + 59s));
    EXPECT_TRUE(gate.due(t0 + 60s));
    EXPECT_FALSE(gate.due(t0 + 61s)) << "one for the whole burst";
    EXPECT_FALSE(gate.due(t0 + 600s)) << "none without a new ask";
    gate.asked();
    EXPECT_TRUE(gate.due(t0 + 600s)) << "long after the last: at once";
}

TEST(HaDiscovery, TheIdentityChangesWithTheTextsAndTheMap) {
    const ReadingRecord r = Record(5);
    EXPECT_EQ(IdentityOf(r), IdentityOf(r));
    ReadingRecord other = r;
    other.id = QStringLiteral("another");
    EXPECT_FALSE(IdentityOf(other) == IdentityOf(r));
    other = r;
    other.version.reset();
    EXPECT_FALSE(IdentityOf(other) == IdentityOf(r));
    other = r;
    other.channels[15].unit = "m³";
    EXPECT_FALSE(IdentityOf(other) == IdentityOf(r));
    other = r;
    other.seq = 99;
    other.reading.result = 2;
    EXPECT_EQ(IdentityOf(other), IdentityOf(r)) << "a reading's values are no part of it";
}

}  // namespace
