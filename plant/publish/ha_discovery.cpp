/*
 * Builds Home Assistant MQTT discovery messages as JSON text: one device for the serial line
 * itself and one for each polled device, with one retained config per entity. DeviceLayout fixes
 * the object ids and order of a device's entities. DeviceConfigs walks that same order to add
 * names and value templates, and DeviceConfigTopics uses it to list the topics without any
 * reading. Config assembles every payload: the entity's own keys, then the availability, qos,
 * device and origin blocks common to all. StaleTopics reads a retained list of topics and returns
 * the ones of this node that are no longer published, and Reannounce limits how often all configs
 * go out again.
 */
#include "plant/publish/ha_discovery.h"

#include "plant/record/json_line.h"

#include "device_link/printable.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

namespace lornit::plant::ha {

namespace {

// Xors each byte into the running value and multiplies, wrapping modulo 2^32. The same text
// therefore always gives the same eight hex digits in NodeId, from one run to the next.
std::uint32_t Fnv1a(const std::string& text) {
    std::uint32_t h = 2166136261u;
    for (const char c : text) {
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return h;
}

// A UTF-8 string as a quoted and escaped JSON string literal, for values spliced in raw, such as
// the items of an identifiers array.
std::string Quoted(const std::string& utf8) { return JsonLine::Quote(QString::fromStdString(utf8)); }

// For example, component "sensor" and object "a5_link" give <prefix>/sensor/<node>/a5_link/config.
// NodeId is recomputed on each call.
std::string Component(const char* component, const Setup& s, const std::string& object) {
    return s.prefix + "/" + component + "/" + NodeId(s) + "/" + object + "/config";
}

// Address 5 gives <node>_a5. This keeps each polled device apart from the line's own device, whose
// identifier is the bare NodeId and which each device names as via_device.
std::string DeviceId(const Setup& s, std::uint8_t address) { return NodeId(s) + "_a" + std::to_string(address); }

// The origin block that Config appends to every payload, naming the program and the run's version.
std::string Origin(const Setup& s) {
    return JsonLine().text("name", QStringLiteral("lornit-read")).text("sw_version", QString::fromStdString(s.version)).str();
}

// Which topics decide whether an entity is available.
enum class Available {
    Always,            // the line's own entity: its state is the process's availability
    Process,           // the link result, which must show while the device fails
    ProcessAndDevice,  // the device's values
};

std::string Topic(const std::string& topic) { return JsonLine().text("topic", QString::fromStdString(topic)).str(); }

// Without an identification in the record, the name falls back to the address and the line, such
// as "Address 5 on ttyUSB0". sw_version is written only when the record carries a version.
std::string DeviceBlock(const Setup& s, const ReadingRecord& r) {
    const QString name = r.id ? Printable(*r.id)
                              : QStringLiteral("Address %1 on %2")
                                    .arg(r.address)
                                    .arg(QString::fromStdString(Printable(s.line)));
    JsonLine d;
    d.raw("identifiers", "[" + Quoted(DeviceId(s, r.address)) + "]")
        .text("name", name)
        .text("model", QStringLiteral("ЛОРНИТ 16-channel integrator"));
    if (r.version) {
        d.text("sw_version", Printable(*r.version));
    }
    d.text("via_device", QString::fromStdString(NodeId(s)));
    return d.str();
}

// The weight as written in a template, and the decimals it carries (a
// product is rounded to them, so 1234 * 0.001 shows 1.234).
struct Weight {
    std::string text;
    int decimals = 0;
};
// Counts the digits after the dot in the written weight: a text of "0.001" gives 3 decimals, and a
// text without a dot gives 0.
Weight WeightOf(double w) {
    Weight out{JsonLine::Decimal(w, 9), 0};
    const auto dot = out.text.find('.');
    out.decimals = dot == std::string::npos ? 0 : static_cast<int>(out.text.size() - dot - 1);
    return out;
}

// `v` scaled by the channel's weight, rounded to what the weight and
// `moreDecimals` carry; as it is for weight 1.
std::string Scaled(const ChannelInfo& channel, int moreDecimals) {
    // Unmapped channels and weight 1 pass the value through without rounding. Weight 0.001 with
    // moreDecimals 3 gives "(v * 0.001) | round(6)".
    if (!channel.mapped || channel.weight == 1) {
        return "v";
    }
    const Weight w = WeightOf(channel.weight);
    return "(v * " + w.text + ") | round(" + std::to_string(w.decimals + moreDecimals) + ")";
}

// None while the record has no value there: Home Assistant shows it as
// unknown.
std::string ValueOf(const std::string& expression, const std::string& shown) {
    // Binds the value to v once, so that `shown` can refer to it. The template prints none when
    // the value is absent.
    return "{% set v = " + expression + " %}{{ none if v is none else " + shown + " }}";
}

std::string Label(const ChannelInfo& channel, int number) {
    // The number is 1-based. An unmapped channel, or a mapped one with an empty name, shows as
    // "Channel 3".
    return channel.mapped && !channel.name.empty() ? Printable(channel.name) : "Channel " + std::to_string(number);
}

// One entity's config: the keys of its kind, then what every entity of the
// device has in common.
struct Entity {
    // Left null when the Entity is built in DeviceConfigs: its add lambda fills this field and
    // object from the layout.
    const char* component;
    std::string object;
    std::string name;
    std::string stateTopic;
    std::string valueTemplate;
    Available available = Available::ProcessAndDevice;
    JsonLine more;  // its own keys, written before the common ones
};

// Builds the payload by reopening o's JSON object: it drops the closing brace and appends raw
// text. The address matters only for ProcessAndDevice, which names the device's own availability
// topic.
Message Config(const Setup& s, const std::string& device, std::uint8_t address, Entity e) {
    JsonLine o;
    o.text("name", QString::fromStdString(e.name))
        .text("unique_id", QString::fromStdString(NodeId(s) + "_" + e.object))
        .text("state_topic", QString::fromStdString(e.stateTopic));
    if (!e.valueTemplate.empty()) {
        o.text("value_template", QString::fromStdString(e.valueTemplate));
    }
    // Strips the braces, leaving the bare key list. An entity with no keys of its own leaves
    // nothing, and no comma is added.
    std::string own = e.more.str();  // "{...}" with the entity's own keys
    own = own.substr(1, own.size() - 2);
    std::string payload = o.str();
    payload.pop_back();
    if (!own.empty()) {
        payload += "," + own;
    }
    // Process uses only the process's topic, so the link entity keeps showing while the device
    // does not answer. ProcessAndDevice uses both topics with mode "all", so Home Assistant shows
    // the entity available only when both say online. Always adds no availability at all.
    if (e.available == Available::Process) {
        payload += ",\"availability\":[" + Topic(s.topics.availability()) + "]";
    } else if (e.available == Available::ProcessAndDevice) {
        payload += ",\"availability\":[" + Topic(s.topics.availability()) + "," +
                   Topic(s.topics.deviceAvailability(address)) + "],\"availability_mode\":\"all\"";
    }
    // Every config goes out at QoS 1, with the same device block for all entities of one device.
    payload += ",\"qos\":1,\"device\":" + device + ",\"origin\":" + Origin(s) + "}";
    return {Component(e.component, s, e.object), std::move(payload)};
}

struct Layout {
    std::string object;
    const char* component;
};

// The entities of a device in order, by their object ids.
std::vector<Layout> DeviceLayout(std::uint8_t address) {
    // DeviceConfigs consumes this list with a cursor, so its loops must add entities in exactly
    // this order and number. That number is kChannels * 4 + kLimitSwitches + 1. For address 5 the
    // list begins a5_ch1_total, a5_ch1_rate, a5_ch1_break, a5_ch1_short and ends with a5_link.
    const std::string a = "a" + std::to_string(address) + "_";
    std::vector<Layout> out;
    for (int c = 1; c <= kChannels; ++c) {
        const std::string ch = a + "ch" + std::to_string(c) + "_";
        out.push_back({ch + "total", "sensor"});
        out.push_back({ch + "rate", "sensor"});
        out.push_back({ch + "break", "binary_sensor"});
        out.push_back({ch + "short", "binary_sensor"});
    }
    for (int i = 1; i <= kLimitSwitches; ++i) {
        out.push_back({a + "limit" + std::to_string(i), "binary_sensor"});
    }
    out.push_back({a + "link", "sensor"});
    return out;
}

// Used by Identity::operator==. A change in any of these four fields changes the names, units or
// templates that DeviceConfigs writes.
bool SameChannel(const ChannelInfo& a, const ChannelInfo& b) {
    return a.name == b.name && a.unit == b.unit && a.weight == b.weight && a.mapped == b.mapped;
}

}  // namespace

// Replaces each byte that is not an ASCII letter, digit, '-' or '_' with '_', one byte at a time,
// so a multibyte UTF-8 character becomes several underscores. The u < 0x80 test keeps
// locale-dependent isalnum from letting high bytes through. A line named "tty.USB0" gives
// "lornit_tty_USB0_" followed by eight lowercase hex digits.
std::string NodeId(const Setup& s) {
    std::string line = s.line;
    for (char& c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) && u < 0x80) && c != '-' && c != '_') {
            c = '_';
        }
    }
    // Nine bytes: eight hex digits and the terminating NUL.
    char hash[9];
    std::snprintf(hash, sizeof hash, "%08x", Fnv1a(s.topics.base));
    return "lornit_" + line + "_" + hash;
}

std::string StatusTopic(const Setup& s) { return s.prefix + "/status"; }

std::vector<Message> LineConfigs(const Setup& s) {
    const std::string device = JsonLine()
                                   .raw("identifiers", "[" + Quoted(NodeId(s)) + "]")
                                   .text("name", QString::fromStdString("lornit-read " + Printable(s.line)))
                                   .text("model", QStringLiteral("lornit-read serial line"))
                                   .text("sw_version", QString::fromStdString(s.version))
                                   .str();
    // The entity's state is the availability topic itself, with no template and no availability
    // list. Address 0 in the call below is never used, because Always adds no device topic.
    Entity e{"binary_sensor", "process", "Polling", s.topics.availability(), {}, Available::Always, {}};
    e.more.text("device_class", QStringLiteral("connectivity"))
        .text("entity_category", QStringLiteral("diagnostic"))
        .text("payload_on", QStringLiteral("online"))
        .text("payload_off", QStringLiteral("offline"));
    // The process's topic is its state here, not its availability: the
    // line shows "disconnected" rather than "unavailable" when it is gone.
    return {Config(s, device, 0, std::move(e))};
}

// All entities read the one state topic of the address, and each value template picks its value
// out of the reading record. The add lambda advances the layout cursor, so each Entity must be
// added in layout order. Otherwise its name would end up under another entity's topic and unique
// id.
std::vector<Message> DeviceConfigs(const Setup& s, const ReadingRecord& r) {
    const std::string device = DeviceBlock(s, r);
    const std::string state = s.topics.state(r.address);
    const std::vector<Layout> layout = DeviceLayout(r.address);
    std::vector<Message> out;
    out.reserve(layout.size());
    auto next = layout.begin();
    const auto add = [&](Entity e) {
        e.component = next->component;
        e.object = next->object;
        ++next;
        out.push_back(Config(s, device, r.address, std::move(e)));
    };
    for (int c = 1; c <= kChannels; ++c) {
        // Channels are numbered 1..kChannels in names, but the record's array and the JSON arrays
        // are 0-based, hence c - 1.
        const ChannelInfo& channel = r.channels[static_cast<std::size_t>(c - 1)];
        const std::string index = "[" + std::to_string(c - 1) + "]";
        const std::string label = Label(channel, c);
        const bool unit = channel.mapped && !channel.unit.empty();

        // Both the whole totals array and one of its items may be none. The outer set guards the
        // array, and ValueOf guards the item. Totals are rounded to the weight's decimals only.
        Entity total{nullptr, {}, label + " total", state,
                     "{% set t = value_json.totals %}" +
                         ValueOf("none if t is none else t" + index, Scaled(channel, 0)),
                     Available::ProcessAndDevice, {}};
        total.more.text("state_class", QStringLiteral("total_increasing"));
        if (unit) {
            total.more.text("unit_of_measurement", QString::fromStdString(channel.unit));
        }
        total.more.text("icon", QStringLiteral("mdi:counter"));
        add(std::move(total));

        // Rates get three more decimals than the weight carries. Their unit is the channel's unit
        // per second, or "1/s" without a unit.
        Entity rate{nullptr, {}, label + " rate", state, ValueOf("value_json.rates" + index, Scaled(channel, 3)),
                    Available::ProcessAndDevice, {}};
        rate.more.text("state_class", QStringLiteral("measurement"))
            .text("unit_of_measurement", QString::fromStdString(unit ? channel.unit + "/s" : std::string("1/s")))
            .text("icon", QStringLiteral("mdi:speedometer"));
        add(std::move(rate));

        // The record's key is "short_circuit", while the layout's object id is "short"; only the
        // object id goes into the topic. The lamps print ON or OFF for the binary sensor.
        for (const auto& [key, what] : {std::pair{"break", " break"}, std::pair{"short_circuit", " short circuit"}}) {
            Entity lamp{nullptr, {}, label + what, state,
                        "{% set l = value_json['" + std::string(key) + "'] %}" +
                            ValueOf("none if l is none else l" + index, "('ON' if v else 'OFF')"),
                        Available::ProcessAndDevice, {}};
            lamp.more.text("device_class", QStringLiteral("problem"));
            add(std::move(lamp));
        }
    }
    // The limit switches are named from 1 but indexed from 0 in value_json.limit_switches.
    for (int i = 1; i <= kLimitSwitches; ++i) {
        add(Entity{nullptr, {}, "Limit switch " + std::to_string(i), state,
                   "{% set l = value_json.limit_switches %}" +
                       ValueOf("none if l is none else l[" + std::to_string(i - 1) + "]", "('ON' if v else 'OFF')"),
                   Available::ProcessAndDevice, {}});
    }
    // The state is 'OK' when result is 0, and otherwise the record's error text. The attributes
    // come from the same state topic.
    Entity link{nullptr, {}, "Link", state, "{{ 'OK' if value_json.result == 0 else value_json.error }}",
                Available::Process, {}};
    link.more.text("entity_category", QStringLiteral("diagnostic"))
        .text("icon", QStringLiteral("mdi:lan-connect"))
        .text("json_attributes_topic", QString::fromStdString(state))
        .text("json_attributes_template",
              QStringLiteral("{{ {'result': value_json.result, 'seq': value_json.seq, 'timestamp': "
                             "value_json.timestamp, 'port': value_json.port} | tojson }}"));
    add(std::move(link));
    return out;
}

// The same topics, in the same order, as the messages of DeviceConfigs for this address, whatever
// the record holds.
std::vector<std::string> DeviceConfigTopics(const Setup& s, std::uint8_t address) {
    std::vector<std::string> out;
    for (const Layout& l : DeviceLayout(address)) {
        out.push_back(Component(l.component, s, l.object));
    }
    return out;
}

// Compares the channel arrays item by item with SameChannel. Both arrays have kChannels entries.
bool Identity::operator==(const Identity& other) const {
    return id == other.id && version == other.version &&
           std::equal(channels.begin(), channels.end(), other.channels.begin(), SameChannel);
}

Identity IdentityOf(const ReadingRecord& r) { return {r.id, r.version, r.channels}; }

// {"a", "b"} gives ["a","b"], and an empty vector gives []. out.size() > 1 tells whether an item
// has already been written, so that a comma is needed.
std::string TopicList(const std::vector<std::string>& topics) {
    std::string out = "[";
    for (const std::string& t : topics) {
        out += (out.size() > 1 ? "," : "") + Quoted(t);
    }
    return out + "]";
}

std::vector<std::string> ParseTopicList(const std::string& payload, std::string* refused) {
    const auto refuse = [&](std::string why) {
        if (refused != nullptr) {
            *refused = std::move(why);
        }
        return std::vector<std::string>();
    };
    // Counted before the parse, which would cost as much as the list is long.
    if (payload.size() > kMaxListBytes) {
        // With the 4 MiB limit, the reason reads "it is longer than 4 MiB".
        return refuse("it is longer than " + std::to_string(kMaxListBytes / (1024 * 1024)) + " MiB");
    }
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(payload));
    if (!doc.isArray()) {
        // An empty payload, meaning no list is kept, is refused with an empty reason. Other text
        // that is not an array gets a reason.
        return refuse(payload.empty() ? std::string() : "it is not a JSON array of topics");
    }
    const QJsonArray array = doc.array();
    if (static_cast<std::size_t>(array.size()) > kMaxListedTopics) {
        return refuse("it lists more than " + std::to_string(kMaxListedTopics) + " topics");
    }
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(array.size()));
    // Items that are not strings are skipped without a refusal.
    for (const QJsonValue v : array) {
        if (v.isString()) {
            out.push_back(v.toString().toStdString());
        }
    }
    return out;
}

// A listed topic is returned only if it contains "/<node>/", ends in "/config", is a valid topic
// name, is not in `current`, and has not been seen before. For example, the same stale topic
// listed twice is returned once, and a topic of another node is never returned.
std::vector<std::string> StaleTopics(const Setup& s, const std::string& listed,
                                     const std::vector<std::string>& current, std::string* refused) {
    const std::set<std::string> keep(current.begin(), current.end());
    // Only this run's node: a list on our topic cannot make us remove
    // another program's retained messages.
    const std::string node = "/" + NodeId(s) + "/";
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (std::string& t : ParseTopicList(listed, refused)) {
        const bool ours = t.find(node) != std::string::npos && t.size() > 7 &&
                          t.compare(t.size() - 7, 7, "/config") == 0 && IsTopicName(t);
        if (ours && !keep.count(t) && seen.insert(t).second) {
            out.push_back(std::move(t));
        }
    }
    return out;
}

// Fires at once on the first request, because last_ starts empty. A request within every_ of the
// last re-announce stays pending rather than being lost. With 60 s: asked at 0 gives true; asked
// at 10 and at 20 gives false until 60 s, then true once.
bool Reannounce::due(Clock::time_point now) {
    if (!pending_ || (last_ && now - *last_ < every_)) {
        return false;
    }
    pending_ = false;
    last_ = now;
    return true;
}

}  // namespace lornit::plant::ha
