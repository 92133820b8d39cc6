// lornit-read's side of the MQTT publisher: the broker, topics and
// credentials from the options, and what to say at the end.
#pragma once

#include "bus_options.h"

#include <ha_discovery.h>
#include <mqtt_config.h>
#include <mqtt_publisher.h>
#include <totals_store.h>

#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lornit::cli {

class BusPublishing {
public:
    // Nothing, with `error` set, when the options cannot work (bad URL or
    // prefix, a credentials or CA file that cannot be read or used). Every
    // check is made here, before the caller's first round.
    // Topics and the client are named after `line`, a topic level; with
    // discovery, `addresses` are the devices the run polls.
    static std::unique_ptr<BusPublishing> Start(const BusOptions& bus, const std::string& line,
                                                const std::vector<std::uint8_t>& addresses, QString& error);

    // With discovery: the device's configs, sent when its identity (its
    // texts, its channel map) is first known or has changed.
    void describe(const plant::ReadingRecord& r);

    // The reading, retained on the device's state topic, then what the
    // options add (its availability, its channels' topics), then its events.
    void publish(const plant::ReadingRecord& r, const std::string& readingJson, const std::vector<std::string>& events);
    // The same as messages, for a store to keep before they are sent.
    std::vector<plant::StoredMessage> messages(const plant::ReadingRecord& r, const std::string& readingJson,
                                               const std::vector<std::string>& events);
    // A message the store keeps (its key set), or one it could not keep.
    void send(const plant::StoredMessage& message);
    // The store keys of the messages acknowledged or dropped meanwhile.
    std::vector<std::uint64_t> delivered() { return publisher_->takeDone(); }
    // The end of a run says what the store keeps for the next one.
    void keptInStore() { keptInStore_ = true; }

    // The publisher's state, for the metrics.
    std::size_t queued() const { return publisher_->queued(); }
    std::uint64_t dropped() const { return publisher_->dropped(); }
    bool connected() const { return publisher_->connected(); }

    // The broker refused us: the failure has been printed.
    bool failed();

    // Waits a while for the queue to drain and stops. False when the
    // broker failed or messages stayed undelivered; `summary` says how
    // many were published and dropped.
    bool finish(QString& summary);

private:
    BusPublishing() = default;
    // A message on a subscribed topic, on the publisher's thread.
    void received(const std::string& topic, const std::string& payload);

    plant::Topics topics_;
    bool channelTopics_ = false;
    // Discovery. The publisher's thread reads the configs too (Home
    // Assistant's "online"): they are declared before the publisher, which
    // ends first.
    std::optional<plant::ha::Setup> ha_;
    std::vector<std::string> configTopics_;  // of every device polled
    std::mutex haMutex_;
    std::map<std::uint8_t, plant::ha::Identity> described_;
    std::map<std::uint8_t, std::vector<plant::ha::Message>> configs_;
    std::map<std::uint8_t, bool> available_;  // what each device's availability says
    std::unique_ptr<plant::MqttPublisher> publisher_;
    long published_ = 0;
    bool failurePrinted_ = false;
    bool keptInStore_ = false;
};

}  // namespace lornit::cli
