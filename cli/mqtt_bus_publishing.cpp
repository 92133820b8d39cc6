#include "cli/bus_publishing.h"

#include "cli/output.h"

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

}  // namespace

class MqttBusPublishing final : public BusPublishing {
public:
    void describe(const plant::ReadingRecord& r) override;
    void publish(const plant::ReadingRecord& r, const std::string& readingJson,
                 const std::vector<std::string>& events) override;
    std::vector<plant::StoredMessage> messages(const plant::ReadingRecord& r, const std::string& readingJson,
                                               const std::vector<std::string>& events) override;
    void send(const plant::StoredMessage& message) override;
    std::vector<std::uint64_t> delivered() override { return publisher_->takeDone(); }
    void keptInStore() override { keptInStore_ = true; }
    std::size_t queued() const override { return publisher_->queued(); }
    std::uint64_t dropped() const override { return publisher_->dropped(); }
    bool connected() const override { return publisher_->connected(); }
    bool failed() override;
    bool finish(QString& summary) override;

private:
    friend class BusPublishing;
    using Configs = std::shared_ptr<const std::vector<plant::ha::Message>>;

    // On the publisher's thread: a message on a subscribed topic, and each
    // turn of its loop.
    void received(plant::MqttPublisher& publisher, const std::string& topic, const std::string& payload,
                  bool retained);
    void tick(plant::MqttPublisher& publisher);
    void reannounce(plant::MqttPublisher& publisher);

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
    std::unique_ptr<plant::MqttPublisher> publisher_;
    long published_ = 0;
    bool failurePrinted_ = false;
    bool keptInStore_ = false;
};

std::unique_ptr<BusPublishing> BusPublishing::Start(const BusOptions& bus, const std::string& line,
                                                    const std::vector<std::uint8_t>& addresses, QString& error) {
    std::string why;
    const auto broker = plant::ParseBrokerUrl(bus.mqttUrl.toStdString(), why);
    const std::string host = plant::TopicLevel(QSysInfo::machineHostName().toStdString());
    const auto prefix = plant::CheckTopicPrefix(
        bus.mqttPrefix.isEmpty() ? "lornit/" + host : bus.mqttPrefix.toStdString(), why);
    if (!broker || !prefix) {
        error = QString::fromStdString(why);
        return nullptr;
    }
    if (!bus.mqttCa.isEmpty() && !broker->tls) {
        error = QStringLiteral("--mqtt-ca is for mqtts:// brokers");
        return nullptr;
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
            return nullptr;
        }
        o.caPem = *pem;
    }
    if (!bus.mqttCredentials.isEmpty()) {
        std::string warning;
        o.credentials = plant::ReadCredentialsFile(bus.mqttCredentials.toStdString(), why, warning);
        if (!o.credentials) {
            error = QString::fromStdString(why);
            return nullptr;
        }
        if (!warning.empty()) {
            Print(QStringLiteral("lornit-read: warning: %1\n").arg(QString::fromStdString(Printable(warning))), stderr);
        }
    } else {
        o.credentials = plant::CredentialsFromEnvironment();
    }
    auto p = std::make_unique<MqttBusPublishing>();
    p->topics_.base = *prefix + "/" + line;
    o.clientId = "lornit-read/" + host + "/" + line;
    o.availabilityTopic = p->topics_.availability();
    o.droppedTopic = p->topics_.dropped();
    if (bus.mqttQueue) {
        o.queueEntries = static_cast<std::size_t>(*bus.mqttQueue);
        o.queueBytes = o.queueEntries * plant::kQueueBytesPerEntry;
    }
    // The broker's name and the files' paths come from the command line.
    o.note = [](const std::string& message) {
        Print(QStringLiteral("lornit-read: %1\n").arg(QString::fromStdString(Printable(message))), stderr);
    };
    p->channelTopics_ = bus.channelTopics;
    if (bus.haDiscovery) {
        plant::ha::Setup ha;
        if (!bus.haPrefix.isEmpty()) {
            ha.prefix = bus.haPrefix.toStdString();
        }
        ha.topics = p->topics_;
        ha.line = line;
        ha.version = QCoreApplication::applicationVersion().toStdString();
        for (const std::uint8_t a : addresses) {
            const auto topics = plant::ha::DeviceConfigTopics(ha, a);
            p->configTopics_.insert(p->configTopics_.end(), topics.begin(), topics.end());
        }
        // The list an earlier run kept comes back first, then ours.
        o.subscriptions = {plant::ha::StatusTopic(ha), p->topics_.discovery()};
        o.received = [raw = p.get()](plant::MqttPublisher& publisher, const std::string& topic,
                                     const std::string& payload, bool retained) {
            raw->received(publisher, topic, payload, retained);
        };
        o.tick = [raw = p.get()](plant::MqttPublisher& publisher) { raw->tick(publisher); };
        p->ha_ = std::move(ha);
    }
    p->publisher_ = std::make_unique<plant::MqttPublisher>(std::move(o));
    // A CA file that holds no usable certificate fails here already.
    if (const auto failure = p->publisher_->failure()) {
        error = QString::fromStdString(*failure);
        return nullptr;
    }
    if (p->ha_) {
        // Sent after the subscriptions, which each connection makes first.
        for (const plant::ha::Message& m : plant::ha::LineConfigs(*p->ha_)) {
            p->publisher_->publishConfig(m.topic, m.payload);
        }
        p->publisher_->publishConfig(p->topics_.discovery(), plant::ha::TopicList(p->configTopics_));
    }
    return std::unique_ptr<BusPublishing>(std::move(p));
}

void MqttBusPublishing::received(plant::MqttPublisher& publisher, const std::string& topic,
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

void MqttBusPublishing::tick(plant::MqttPublisher& publisher) {
    if (ha_ && reannounce_.due(std::chrono::steady_clock::now())) {
        reannounce(publisher);
    }
}

void MqttBusPublishing::reannounce(plant::MqttPublisher& publisher) {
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

void MqttBusPublishing::describe(const plant::ReadingRecord& r) {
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

std::vector<plant::StoredMessage> MqttBusPublishing::messages(const plant::ReadingRecord& r,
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

void MqttBusPublishing::send(const plant::StoredMessage& m) {
    publisher_->publish(m.topic, m.payload, m.retain, m.key);
    ++published_;
}

void MqttBusPublishing::publish(const plant::ReadingRecord& r, const std::string& readingJson,
                            const std::vector<std::string>& events) {
    for (const plant::StoredMessage& m : messages(r, readingJson, events)) {
        send(m);
    }
}

bool MqttBusPublishing::failed() {
    const auto failure = publisher_->failure();
    if (failure && !failurePrinted_) {
        failurePrinted_ = true;
        Print(QStringLiteral("lornit-read: %1\n").arg(QString::fromStdString(Printable(*failure))), stderr);
    }
    return failure.has_value();
}

bool MqttBusPublishing::finish(QString& summary) {
    bool ok = !failed() && publisher_->flush(kFinalFlush);
    const std::size_t left = publisher_->queued();
    const std::uint64_t dropped = publisher_->dropped();
    publisher_->stop();
    ok = ok && !failed();
    summary = QStringLiteral("messages queued for the broker: %1, dropped: %2, undelivered at the end: %3%4")
                  .arg(published_)
                  .arg(dropped)
                  .arg(left)
                  .arg(keptInStore_ && left > 0 ? QStringLiteral(" (kept in the store for the next run)") : QString());
    return ok;
}

}  // namespace lornit::cli
