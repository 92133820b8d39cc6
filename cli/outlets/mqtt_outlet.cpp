// --mqtt: every reading, its channels and lamp events published to an MQTT
// broker, with Home Assistant's discovery configs (docs/mqtt.md,
// docs/home-assistant.md). With a store, what the broker has not taken yet
// is kept in it, and a later run sends it first.
#include "cli/outlets/network_outlets.h"

#include "cli/output.h"

#include "plant/metrics/bus_metrics.h"

#include "device_link/printable.h"
#include "plant/publish/ha_discovery.h"
#include "plant/publish/mqtt_config.h"
#include "plant/publish/mqtt_publisher.h"
#include "plant/record/json_line.h"
#include "plant/record/record_format.h"

#include <QCoreApplication>
#include <QSysInfo>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace lornit::cli {

namespace {

// How long the end of a run waits for the broker to take what is queued.
constexpr auto kFinalFlush = std::chrono::seconds(10);

class Publishing final : public Outlet {
public:
    explicit Publishing(plant::BusMetrics& metrics) : metrics_(metrics) {}

    // Every check is made here, before the first round: a bad URL or
    // prefix, a credentials or CA file that cannot be read or used.
    // Topics and the client are named after `line`, a topic level; with
    // discovery, `addresses` are the devices the run polls.
    bool start(const BusOptions& bus, const std::string& line, const std::vector<std::uint8_t>& addresses,
               QString& error);

    void started(plant::TotalsStore* store) override;
    void prepare(HeldReading& held) override {
        held.messages = messages(held.record, held.json, held.events);
    }
    // The store forgets what the broker has acknowledged or dropped.
    void committing(plant::TotalsStore& store) override { store.forget(publisher_->takeDone()); }
    void reading(const HeldReading& held) override;
    void roundEnded(plant::SteadyClock::duration) override {
        metrics_.publisher({publisher_->queued(), publisher_->dropped(), publisher_->connected()});
    }
    bool failed() override;
    void finish(RunEnd& end) override;

private:
    using Configs = std::shared_ptr<const std::vector<plant::ha::Message>>;

    // On the publisher's thread: a message on a subscribed topic, and each
    // turn of its loop.
    void received(plant::MqttPublisher& publisher, const std::string& topic, const std::string& payload,
                  bool retained);
    void tick(plant::MqttPublisher& publisher);
    void reannounce(plant::MqttPublisher& publisher);
    // With discovery: the device's configs, sent when its identity (its
    // texts, its channel map) is first known or has changed.
    void describe(const plant::ReadingRecord& r);
    // The reading, retained on the device's state topic, then what the
    // options add (its availability, its channels' topics), then its events.
    std::vector<plant::StoredMessage> messages(const plant::ReadingRecord& r, const std::string& readingJson,
                                               const std::vector<std::string>& events);
    // A message the store keeps (its key set), or one it could not keep.
    void send(const plant::StoredMessage& message);

    plant::Topics topics_;
    bool channelTopics_ = false;
    // Discovery. Set before the publisher starts and not changed after, so
    // its thread reads them without a lock.
    std::optional<plant::ha::Setup> ha_;
    std::vector<std::string> configTopics_;  // of every device polled
    // The publisher's thread's alone.
    plant::ha::Reannounce reannounce_;
    bool listRefusalSaid_ = false;
    // The configs of each device, which the publisher's thread re-announces:
    // the lock is held only to swap or copy the pointers, so nothing the
    // broker sends can make the polling thread wait.
    std::mutex haMutex_;
    std::map<std::uint8_t, Configs> configs_;
    std::map<std::uint8_t, plant::ha::Identity> described_;  // the polling thread's alone
    std::map<std::uint8_t, bool> available_;  // what each device's availability says
    plant::BusMetrics& metrics_;
    std::string line_;
    std::unique_ptr<plant::MqttPublisher> publisher_;
    long published_ = 0;
    bool failurePrinted_ = false;
    bool keptInStore_ = false;
};

bool Publishing::start(const BusOptions& bus, const std::string& line, const std::vector<std::uint8_t>& addresses,
                       QString& error) {
    line_ = line;
    std::string why;
    const auto broker = plant::ParseBrokerUrl(bus.mqttUrl.toStdString(), why);
    const std::string host = plant::TopicLevel(QSysInfo::machineHostName().toStdString());
    const auto prefix = plant::CheckTopicPrefix(
        bus.mqttPrefix.isEmpty() ? "lornit/" + host : bus.mqttPrefix.toStdString(), why);
    if (!broker || !prefix) {
        error = QString::fromStdString(why);
        return false;
    }
    if (!bus.mqttCa.isEmpty() && !broker->tls) {
        error = QStringLiteral("--mqtt-ca is for mqtts:// brokers");
        return false;
    }
    // Every file named is read here, before the first round, through the
    // one reader: nothing is sent on the line when one cannot be used.
    plant::PublisherOptions o;
    o.broker = *broker;
    if (!bus.mqttCa.isEmpty()) {
        o.caFile = bus.mqttCa.toStdString();
        const auto pem = plant::ReadCaFile(o.caFile, why);
        if (!pem) {
            error = QString::fromStdString(why);
            return false;
        }
        o.caPem = *pem;
    }
    if (!bus.mqttCredentials.isEmpty()) {
        std::string warning;
        o.credentials = plant::ReadCredentialsFile(bus.mqttCredentials.toStdString(), why, warning);
        if (!o.credentials) {
            error = QString::fromStdString(why);
            return false;
        }
        if (!warning.empty()) {
            Print(QStringLiteral("lornit-read: warning: %1\n").arg(QString::fromStdString(Printable(warning))), stderr);
        }
    } else {
        o.credentials = plant::CredentialsFromEnvironment();
    }
    topics_.base = *prefix + "/" + line;
    o.clientId = "lornit-read/" + host + "/" + line;
    o.availabilityTopic = topics_.availability();
    o.droppedTopic = topics_.dropped();
    if (bus.mqttQueue) {
        o.queueEntries = static_cast<std::size_t>(*bus.mqttQueue);
        o.queueBytes = o.queueEntries * plant::kQueueBytesPerEntry;
    }
    // The broker's name and the files' paths come from the command line.
    o.note = [](const std::string& message) {
        Print(QStringLiteral("lornit-read: %1\n").arg(QString::fromStdString(Printable(message))), stderr);
    };
    channelTopics_ = bus.channelTopics;
    if (bus.haDiscovery) {
        plant::ha::Setup ha;
        if (!bus.haPrefix.isEmpty()) {
            ha.prefix = bus.haPrefix.toStdString();
        }
        ha.topics = topics_;
        ha.line = line;
        ha.version = QCoreApplication::applicationVersion().toStdString();
        for (const std::uint8_t a : addresses) {
            const auto topics = plant::ha::DeviceConfigTopics(ha, a);
            configTopics_.insert(configTopics_.end(), topics.begin(), topics.end());
        }
        // The list an earlier run kept comes back first, then ours.
        o.subscriptions = {plant::ha::StatusTopic(ha), topics_.discovery()};
        o.received = [raw = this](plant::MqttPublisher& publisher, const std::string& topic,
                                     const std::string& payload, bool retained) {
            raw->received(publisher, topic, payload, retained);
        };
        o.tick = [raw = this](plant::MqttPublisher& publisher) { raw->tick(publisher); };
        ha_ = std::move(ha);
    }
    publisher_ = std::make_unique<plant::MqttPublisher>(std::move(o));
    // A CA file that holds no usable certificate fails here already.
    if (const auto failure = publisher_->failure()) {
        error = QString::fromStdString(*failure);
        return false;
    }
    if (ha_) {
        // Sent after the subscriptions, which each connection makes first.
        for (const plant::ha::Message& m : plant::ha::LineConfigs(*ha_)) {
            publisher_->publishConfig(m.topic, m.payload);
        }
        publisher_->publishConfig(topics_.discovery(), plant::ha::TopicList(configTopics_));
    }
    return true;
}

void Publishing::received(plant::MqttPublisher& publisher, const std::string& topic,
                                 const std::string& payload, bool retained) {
    if (topic == plant::ha::StatusTopic(*ha_)) {
        // Home Assistant (re)started: it wants every config again, but a
        // burst of "online" is one re-announce now and one at the end of
        // the interval (tick).
        if (payload == "online") {
            reannounce_.asked();
            tick(publisher);
        }
    } else if (topic == topics_.discovery() && retained) {
        // The list an earlier run kept, as the broker hands it over on
        // subscribing: the devices it configured that this run does not
        // poll are removed from Home Assistant. A list published while we
        // listen is some client's, not a run's memory, and changes nothing.
        std::string refused;
        const std::vector<std::string> stale = plant::ha::StaleTopics(*ha_, payload, configTopics_, &refused);
        if (!refused.empty()) {
            if (!listRefusalSaid_) {
                listRefusalSaid_ = true;
                Print(QStringLiteral("lornit-read: the list of discovery configs on %1 is ignored: %2 (said once)\n")
                          .arg(QString::fromStdString(Printable(topic)), QString::fromStdString(refused)),
                      stderr);
            }
            return;
        }
        for (const std::string& t : stale) {
            publisher.publishConfig(t, {});
        }
    }
}

void Publishing::tick(plant::MqttPublisher& publisher) {
    if (ha_ && reannounce_.due(std::chrono::steady_clock::now())) {
        reannounce(publisher);
    }
}

void Publishing::reannounce(plant::MqttPublisher& publisher) {
    std::vector<Configs> devices;
    {
        std::lock_guard lock(haMutex_);
        for (const auto& [address, configs] : configs_) {
            devices.push_back(configs);
        }
    }
    for (const plant::ha::Message& m : plant::ha::LineConfigs(*ha_)) {
        publisher.publishConfig(m.topic, m.payload);
    }
    for (const Configs& configs : devices) {
        for (const plant::ha::Message& m : *configs) {
            publisher.publishConfig(m.topic, m.payload);
        }
    }
}

void Publishing::describe(const plant::ReadingRecord& r) {
    // A device that never answered has nothing to show yet.
    if (!ha_ || (!r.good() && !r.id)) {
        return;
    }
    plant::ha::Identity identity = plant::ha::IdentityOf(r);
    const auto known = described_.find(r.address);
    if (known != described_.end() && known->second == identity) {
        return;
    }
    described_[r.address] = std::move(identity);
    auto configs = std::make_shared<const std::vector<plant::ha::Message>>(plant::ha::DeviceConfigs(*ha_, r));
    for (const plant::ha::Message& m : *configs) {
        publisher_->publishConfig(m.topic, m.payload);
    }
    std::lock_guard lock(haMutex_);
    configs_[r.address] = std::move(configs);
}

std::vector<plant::StoredMessage> Publishing::messages(const plant::ReadingRecord& r,
                                                          const std::string& readingJson,
                                                          const std::vector<std::string>& events) {
    std::vector<plant::StoredMessage> out{{0, topics_.state(r.address), readingJson, true}};
    if (ha_) {
        // Said when it changes: a failed reading makes the device's
        // entities unavailable, the next good one brings them back.
        const auto said = available_.find(r.address);
        if (said == available_.end() || said->second != r.good()) {
            available_[r.address] = r.good();
            out.push_back({0, topics_.deviceAvailability(r.address), r.good() ? "online" : "offline", true});
        }
    }
    // A failed reading carries old totals and no rates: nothing new.
    if (channelTopics_ && r.good() && r.totals) {
        for (std::size_t c = 0; c < kChannels; ++c) {
            const int channel = static_cast<int>(c) + 1;
            out.push_back({0, topics_.channel(r.address, channel, "total"), std::to_string((*r.totals)[c]), true});
            if (r.rates[c]) {
                out.push_back({0, topics_.channel(r.address, channel, "rate"),
                               plant::JsonLine::Decimal(*r.rates[c], plant::kRateDecimals), true});
            }
        }
    }
    for (const std::string& e : events) {
        out.push_back({0, topics_.events(r.address), e, false});
    }
    return out;
}

void Publishing::send(const plant::StoredMessage& m) {
    publisher_->publish(m.topic, m.payload, m.retain, m.key);
    ++published_;
}

void Publishing::reading(const HeldReading& held) {
    describe(held.record);
    for (const plant::StoredMessage& m : held.messages) {
        send(m);
    }
}

void Publishing::started(plant::TotalsStore* store) {
    if (store == nullptr) {
        return;
    }
    keptInStore_ = true;
    // What an earlier run could not deliver goes first, in its order.
    const std::vector<plant::StoredMessage> waiting = store->waiting(line_);
    if (!waiting.empty()) {
        Print(QStringLiteral("lornit-read: %1 message%2 kept in the store by an earlier run go%3 to the broker first\n")
                  .arg(waiting.size())
                  .arg(waiting.size() == 1 ? QString() : QStringLiteral("s"))
                  .arg(waiting.size() == 1 ? QStringLiteral("es") : QString()),
              stderr);
    }
    for (const plant::StoredMessage& m : waiting) {
        send(m);
    }
}

bool Publishing::failed() {
    const auto failure = publisher_->failure();
    if (failure && !failurePrinted_) {
        failurePrinted_ = true;
        Print(QStringLiteral("lornit-read: %1\n").arg(QString::fromStdString(Printable(*failure))), stderr);
    }
    return failure.has_value();
}

void Publishing::finish(RunEnd& end) {
    bool ok = !failed() && publisher_->flush(kFinalFlush);
    const std::size_t left = publisher_->queued();
    const std::uint64_t dropped = publisher_->dropped();
    publisher_->stop();
    ok = ok && !failed();
    end.parts << QStringLiteral("messages queued for the broker: %1, dropped: %2, undelivered at the end: %3%4")
                     .arg(published_)
                     .arg(dropped)
                     .arg(left)
                     .arg(keptInStore_ && left > 0 ? QStringLiteral(" (kept in the store for the next run)")
                                                   : QString());
    if (!ok) {
        end.exit = kExitBroker;
    }
}

}  // namespace

bool AddPublishing(const RunSetup& setup, Outlets& outlets) {
    const BusOptions& bus = setup.options.bus;
    if (bus.mqttUrl.isEmpty()) {
        return true;
    }
    auto outlet = std::make_unique<Publishing>(setup.metrics);
    QString error;
    if (!outlet->start(bus, setup.line.name, setup.addresses, error)) {
        Print(QStringLiteral("lornit-read: %1\n").arg(Printable(error)), stderr);
        return false;
    }
    outlets.push_back(std::move(outlet));
    return true;
}

}  // namespace lornit::cli
