// How lornit-read reaches an MQTT broker and names its topics.
#pragma once

#include <cstddef>
#include "plant/record/reading_record.h"

#include <cstdint>
#include <optional>
#include <string>

namespace lornit::plant {

struct BrokerAddress {
    std::string host;
    int port = 1883;
    bool tls = false;
};

// "mqtt://host[:port]" (default port 1883) or "mqtts://host[:port]" (8883).
// Credentials in the address are refused: they would show in `ps`.
std::optional<BrokerAddress> ParseBrokerUrl(const std::string& url, std::string& error);


// Whether `topic` can be published to: 1 to kMaxTopicBytes of valid UTF-8
// without NUL, control characters (C0, DEL, C1), the noncharacters U+xFFFE
// and U+xFFFF or a wildcard. libmosquitto refuses to send anything else, and
// a message it refuses would stay at the head of its queue.
inline constexpr std::size_t kMaxTopicBytes = 65535;
bool IsTopicName(const std::string& topic);

// Checks a topic prefix given by the user and drops trailing '/': no
// wildcards, no empty levels, valid UTF-8 without control characters, at
// most kMaxTopicPrefixBytes (a topic has room for 65535). Returns nothing
// with `error` set when unusable.
inline constexpr std::size_t kMaxTopicPrefixBytes = 1024;
std::optional<std::string> CheckTopicPrefix(const std::string& prefix, std::string& error);

// The topics of one lornit-read process: <prefix>/<line>/<address>/state
// and .../events per device, <prefix>/<line>/availability and
// <prefix>/<line>/dropped per process.
struct Topics {
    std::string base;  // <prefix>/<line>
    std::string state(std::uint8_t address) const;
    std::string events(std::uint8_t address) const;
    std::string availability() const { return base + "/availability"; }
    std::string dropped() const { return base + "/dropped"; }
    // With --ha-discovery: whether the device answers, and the config
    // topics the run published (ha_discovery.h).
    std::string deviceAvailability(std::uint8_t address) const;
    std::string discovery() const { return base + "/discovery"; }
    // With --mqtt-channel-topics: one value per topic, channel 1..16,
    // leaf "total" or "rate".
    std::string channel(std::uint8_t address, int channel, const char* leaf) const;
};

struct Credentials {
    std::string username;
    std::string password;
};

// The files the operator names are read through the one reader
// (settings/given_file.h): a regular file within these limits, read whole
// and at once, so that a named pipe or a device in their place cannot hold
// up or swamp the program.
inline constexpr std::size_t kCredentialsFileLimit = 64 * 1024;  // two short lines in practice
inline constexpr std::size_t kCaFileLimit = 1024 * 1024;         // a large CA bundle is about 200 KiB

// Reads "username=NAME" and "password=SECRET" lines (blank lines and lines
// starting with '#' are skipped). `warning` is set when the file can be read
// by others than its owner.
std::optional<Credentials> ReadCredentialsFile(const std::string& path, std::string& error,
                                               std::string& warning);

// The text of a CA file (PEM certificates; the publisher parses them).
std::optional<std::string> ReadCaFile(const std::string& path, std::string& error);

// LORNIT_MQTT_USERNAME and LORNIT_MQTT_PASSWORD, when set.
std::optional<Credentials> CredentialsFromEnvironment();

}  // namespace lornit::plant
