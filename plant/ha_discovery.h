// Home Assistant's MQTT discovery for the devices lornit-read polls: one
// retained config message per entity, under <prefix>/<component>/<node>/
// <object>/config, each pointing at the device's existing state topic (the
// reading record) with a template that picks one value out of it. Nothing
// here talks to a broker: these are the messages, BusPublishing sends them.
// docs/home-assistant.md lists the entities and the topics.
#pragma once

#include "mqtt_config.h"
#include "reading_record.h"

#include <array>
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

// The config topics a run published, as kept retained on Topics::discovery():
// a JSON array of strings. A payload that is not one gives none.
std::string TopicList(const std::vector<std::string>& topics);
std::vector<std::string> ParseTopicList(const std::string& payload);

// The config topics in `listed` (a TopicList an earlier run kept) that this
// run does not publish: configs of devices no longer polled, to be removed.
// Only topics of this run's node count.
std::vector<std::string> StaleTopics(const Setup& setup, const std::string& listed,
                                     const std::vector<std::string>& current);

}  // namespace lornit::plant::ha
