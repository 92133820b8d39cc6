// Home Assistant's MQTT discovery for the devices lornit-read polls: one
// retained config message per entity, under <prefix>/<component>/<node>/
// <object>/config, each pointing at the device's existing state topic (the
// reading record) with a template that picks one value out of it. Nothing
// here talks to a broker: these are the messages, lornit-read's MQTT outlet sends them.
// docs/home-assistant.md lists the entities and the topics.
#pragma once

#include "plant/publish/mqtt_config.h"
#include "plant/record/reading_record.h"

#include "device_link/address_list.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lornit::plant::ha {

inline constexpr const char* kDefaultPrefix = "homeassistant";

// What a run's configs are made from.
struct Setup {
    std::string prefix = kDefaultPrefix;  // the discovery prefix
    Topics topics;                        // the run's state topics (<mqtt prefix>/<line>)
    std::string line;                     // the line's name
    std::string version;                  // lornit-read's version, for the origin block
};

struct Message {
    std::string topic;
    std::string payload;  // retained; empty removes the config
};

// The node id every unique id and config topic of the run starts with:
// "lornit_" and the line's name reduced to [A-Za-z0-9_-], then a hash of
// the state topics' base, which tells apart two lines of the same name on
// two hosts (or under two prefixes) and stays the same from run to run.
std::string NodeId(const Setup& setup);

// Where Home Assistant says "online" when it (re)starts.
std::string StatusTopic(const Setup& setup);

// The line's own device (the configs of every device on it name it as
// via_device): a connectivity sensor on the process's availability topic.
std::vector<Message> LineConfigs(const Setup& setup);

// Every entity of the device behind `r` (69: per channel its total, rate,
// break and short-circuit lamps, then the four limit switches and the link
// result), named after its identification, version and channel map.
std::vector<Message> DeviceConfigs(const Setup& setup, const ReadingRecord& r);

// The topics DeviceConfigs writes for `address`, whatever the record: what
// an earlier run configured can be compared with them before any reading.
std::vector<std::string> DeviceConfigTopics(const Setup& setup, std::uint8_t address);

// What a device's configs are made of besides its address: when it differs
// from what was published, the configs go out again.
struct Identity {
    std::optional<QString> id;
    std::optional<QString> version;
    std::array<ChannelInfo, kChannels> channels{};
    bool operator==(const Identity& other) const;
};
Identity IdentityOf(const ReadingRecord& r);

// The entities of one device (DeviceConfigs).
inline constexpr std::size_t kEntitiesPerDevice = kChannels * 4 + kLimitSwitches + 1;

// The config topics a run published, as kept retained on Topics::discovery():
// a JSON array of strings. Anyone allowed to publish there can put a list
// of their own: a payload that is not such an array, is longer than
// kMaxListBytes or lists more than kMaxListedTopics (every address of a bus
// with all its entities) gives none, with `refused` saying why.
inline constexpr std::size_t kMaxListedTopics = (kMaxBusAddress - kMinBusAddress + 1) * kEntitiesPerDevice;
inline constexpr std::size_t kMaxListBytes = 4 * 1024 * 1024;
std::string TopicList(const std::vector<std::string>& topics);
std::vector<std::string> ParseTopicList(const std::string& payload, std::string* refused = nullptr);

// The config topics in `listed` (a TopicList an earlier run kept) that this
// run does not publish: configs of devices no longer polled, to be removed,
// each once, in the list's order. Only topics of this run's node count.
// O(n log n) in the list's length.
std::vector<std::string> StaleTopics(const Setup& setup, const std::string& listed,
                                     const std::vector<std::string>& current, std::string* refused = nullptr);

// Home Assistant says "online" on StatusTopic when it starts, and wants
// every config again. Anyone allowed to publish there can say it a thousand
// times a second, so a re-announce goes out at once when the last one is at
// least kReannounceEvery ago, and any number of "online" meanwhile make one
// more when that interval is over.
inline constexpr std::chrono::seconds kReannounceEvery{60};

class Reannounce {
public:
    using Clock = std::chrono::steady_clock;
    explicit Reannounce(Clock::duration every = kReannounceEvery) : every_(every) {}

    // Home Assistant said "online".
    void asked() { pending_ = true; }
    // Whether a re-announce is to go out now; true once per re-announce.
    bool due(Clock::time_point now);

private:
    Clock::duration every_;
    bool pending_ = false;
    std::optional<Clock::time_point> last_;
};

}  // namespace lornit::plant::ha
