#include "bus_publishing.h"

#include "output.h"

#include <ha_discovery.h>
#include <json_line.h>
#include <mqtt_config.h>
#include <mqtt_publisher.h>
#include <printable.h>
#include <record_format.h>

#include <QCoreApplication>
#include <QSysInfo>

#include <map>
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
        o.received = [raw = p.get()](const std::string& topic, const std::string& payload) {
            raw->received(topic, payload);
        };
        p->ha_ = std::move(ha);
    }
    {
        // Its thread may hear of a subscribed topic before the assignment.
        std::lock_guard lock(p->haMutex_);
        p->publisher_ = std::make_unique<plant::MqttPublisher>(std::move(o));
    }
    // A CA file that holds no usable certificate fails here already.
    if (const auto failure = p->publisher_->failure()) {
        error = QString::fromStdString(*failure);
        return nullptr;
    }
    if (p->ha_) {
        // Sent after the subscriptions, which each connection makes first.
        for (const plant::ha::Message& m : plant::ha::LineConfigs(*p->ha_)) {
            p->publisher_->publish(m.topic, m.payload, true);
        }
        p->publisher_->publish(p->topics_.discovery(), plant::ha::TopicList(p->configTopics_), true);
    }
    return std::unique_ptr<BusPublishing>(std::move(p));
}

void MqttBusPublishing::received(const std::string& topic, const std::string& payload) {
    std::lock_guard lock(haMutex_);
    if (topic == plant::ha::StatusTopic(*ha_)) {
        // Home Assistant (re)started: it wants every config again.
        if (payload != "online") {
            return;
        }
        for (const plant::ha::Message& m : plant::ha::LineConfigs(*ha_)) {
            publisher_->publish(m.topic, m.payload, true);
        }
        for (const auto& [address, configs] : configs_) {
            for (const plant::ha::Message& m : configs) {
                publisher_->publish(m.topic, m.payload, true);
            }
        }
    } else if (topic == topics_.discovery()) {
        // An earlier run's list: the devices it configured that this run
        // does not poll are removed from Home Assistant.
        for (const std::string& stale : plant::ha::StaleTopics(*ha_, payload, configTopics_)) {
            publisher_->publish(stale, {}, true);
        }
    }
}

void MqttBusPublishing::describe(const plant::ReadingRecord& r) {
    // A device that never answered has nothing to show yet.
    if (!ha_ || (!r.good() && !r.id)) {
        return;
    }
    plant::ha::Identity identity = plant::ha::IdentityOf(r);
    std::lock_guard lock(haMutex_);
    const auto known = described_.find(r.address);
    if (known != described_.end() && known->second == identity) {
        return;
    }
    described_[r.address] = std::move(identity);
    std::vector<plant::ha::Message>& configs = configs_[r.address];
    configs = plant::ha::DeviceConfigs(*ha_, r);
    for (const plant::ha::Message& m : configs) {
        publisher_->publish(m.topic, m.payload, true);
    }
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
