// lornit-read's side of the MQTT publisher: the broker, topics and
// credentials from the options, and what to say at the end.
#pragma once

#include "cli/bus_options.h"

#include "plant/record/reading_record.h"
#include "plant/store/totals_store.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lornit::cli {

// What a polling run asks of its publisher. lornit-read-full has the MQTT
// one (mqtt_bus_publishing.cpp); lornit-read has none (no_publishing.cpp) and
// hands --mqtt over to lornit-read-full (full_program.h).
class BusPublishing {
public:
    virtual ~BusPublishing() = default;

    // Nothing, with `error` set, when the options cannot work (bad URL or
    // prefix, a credentials or CA file that cannot be read or used, a build
    // without publishing). Every check is made here, before the caller's
    // first round. Topics and the client are named after `line`, a topic
    // level; with discovery, `addresses` are the devices the run polls.
    static std::unique_ptr<BusPublishing> Start(const BusOptions& bus, const std::string& line,
                                                const std::vector<std::uint8_t>& addresses, QString& error);

    // With discovery: the device's configs, sent when its identity (its
    // texts, its channel map) is first known or has changed.
    virtual void describe(const plant::ReadingRecord& r) = 0;

    // The reading, retained on the device's state topic, then what the
    // options add (its availability, its channels' topics), then its events.
    virtual void publish(const plant::ReadingRecord& r, const std::string& readingJson,
                         const std::vector<std::string>& events) = 0;
    // The same as messages, for a store to keep before they are sent.
    virtual std::vector<plant::StoredMessage> messages(const plant::ReadingRecord& r, const std::string& readingJson,
                                                       const std::vector<std::string>& events) = 0;
    // A message the store keeps (its key set), or one it could not keep.
    virtual void send(const plant::StoredMessage& message) = 0;
    // The store keys of the messages acknowledged or dropped meanwhile.
    virtual std::vector<std::uint64_t> delivered() = 0;
    // The end of a run says what the store keeps for the next one.
    virtual void keptInStore() = 0;

    // The publisher's state, for the metrics.
    virtual std::size_t queued() const = 0;
    virtual std::uint64_t dropped() const = 0;
    virtual bool connected() const = 0;

    // The broker refused us: the failure has been printed.
    virtual bool failed() = 0;

    // Waits a while for the queue to drain and stops. False when the
    // broker failed or messages stayed undelivered; `summary` says how
    // many were published and dropped.
    virtual bool finish(QString& summary) = 0;
};

}  // namespace lornit::cli
