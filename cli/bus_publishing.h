// lornit-read's side of the MQTT publisher: the broker, topics and
// credentials from the options, and what to say at the end.
#pragma once

#include "bus_options.h"

#include <mqtt_config.h>
#include <mqtt_publisher.h>
#include <totals_store.h>

#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace lornit::cli {

class BusPublishing {
public:
    // Nothing, with `error` set, when the options cannot work (bad URL or
    // prefix, a credentials or CA file that cannot be read or used). Every
    // check is made here, before the caller's first round.
    // Topics and the client are named after `line`, a topic level.
    static std::unique_ptr<BusPublishing> Start(const BusOptions& bus, const std::string& line, QString& error);

    // The reading, retained on the device's state topic, then its events.
    void publish(std::uint8_t address, const std::string& readingJson, const std::vector<std::string>& events);
    // The same as messages, for a store to keep before they are sent.
    std::vector<plant::StoredMessage> messages(std::uint8_t address, const std::string& readingJson,
                                               const std::vector<std::string>& events) const;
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

    plant::Topics topics_;
    std::unique_ptr<plant::MqttPublisher> publisher_;
    long published_ = 0;
    bool failurePrinted_ = false;
    bool keptInStore_ = false;
};

}  // namespace lornit::cli
