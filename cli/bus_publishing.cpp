/*
 * Wraps an MQTT publisher for a polling run on one line. Start checks the broker URL, the topic
 * prefix, the CA file and the credentials before anything is sent, then names the topics and the
 * client after the line. publish turns a reading and its events into messages and hands each to
 * send, which counts them. failed prints the publisher's failure once. finish flushes, stops and
 * sums up the run.
 */
#include "bus_publishing.h"

#include "output.h"

#include <printable.h>

#include <QSysInfo>

namespace lornit::cli {

namespace {

// How long the end of a run waits for the broker to take what is queued.
constexpr auto kFinalFlush = std::chrono::seconds(10);

}  // namespace

std::unique_ptr<BusPublishing> BusPublishing::Start(const BusOptions& bus, const std::string& line,
                                                    QString& error) {
    std::string why;
    const auto broker = plant::ParseBrokerUrl(bus.mqttUrl.toStdString(), why);
    // Made a topic level once, because it serves both in the default prefix "lornit/<host>" and in
    // the client id.
    const std::string host = plant::TopicLevel(QSysInfo::machineHostName().toStdString());
    const auto prefix = plant::CheckTopicPrefix(
        bus.mqttPrefix.isEmpty() ? "lornit/" + host : bus.mqttPrefix.toStdString(), why);
    // Either parse may have failed; the reason it left in `why` becomes the error.
    if (!broker || !prefix) {
        error = QString::fromStdString(why);
        return nullptr;
    }
    // A CA file is only meaningful for a TLS broker, so naming one for a plain broker is an error,
    // not ignored.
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
        // An unreadable credentials file stops the run, while a warning about it is only printed;
        // with no file named, the environment is used instead.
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
    std::unique_ptr<BusPublishing> p(new BusPublishing);
    // For example, prefix "lornit/plant1" and line "ttyUSB0" give the base "lornit/plant1/ttyUSB0"
    // and the client id "lornit-read/plant1/ttyUSB0".
    p->topics_.base = *prefix + "/" + line;
    o.clientId = "lornit-read/" + host + "/" + line;
    o.availabilityTopic = p->topics_.availability();
    o.droppedTopic = p->topics_.dropped();
    if (bus.mqttQueue) {
        o.queueEntries = static_cast<std::size_t>(*bus.mqttQueue);
        // The byte limit follows from the entry limit, so --mqtt-queue alone bounds both.
        o.queueBytes = o.queueEntries * plant::kQueueBytesPerEntry;
    }
    // The broker's name and the files' paths come from the command line.
    o.note = [](const std::string& message) {
        Print(QStringLiteral("lornit-read: %1\n").arg(QString::fromStdString(Printable(message))), stderr);
    };
    p->publisher_ = std::make_unique<plant::MqttPublisher>(std::move(o));
    // A CA file that holds no usable certificate fails here already.
    if (const auto failure = p->publisher_->failure()) {
        error = QString::fromStdString(*failure);
        return nullptr;
    }
    return p;
}

std::vector<plant::StoredMessage> BusPublishing::messages(std::uint8_t address, const std::string& readingJson,
                                                          const std::vector<std::string>& events) const {
    // The reading goes first and retained on the state topic; each event follows unretained. Every
    // message has key 0, the first field.
    std::vector<plant::StoredMessage> out{{0, topics_.state(address), readingJson, true}};
    for (const std::string& e : events) {
        out.push_back({0, topics_.events(address), e, false});
    }
    return out;
}

void BusPublishing::send(const plant::StoredMessage& m) {
    publisher_->publish(m.topic, m.payload, m.retain, m.key);
    // Counts messages handed to the publisher, not acknowledged ones; the summary reports it as
    // queued.
    ++published_;
}

void BusPublishing::publish(std::uint8_t address, const std::string& readingJson,
                            const std::vector<std::string>& events) {
    for (const plant::StoredMessage& m : messages(address, readingJson, events)) {
        send(m);
    }
}

bool BusPublishing::failed() {
    const auto failure = publisher_->failure();
    // failurePrinted_ keeps the message to one print however often failed is polled.
    if (failure && !failurePrinted_) {
        failurePrinted_ = true;
        Print(QStringLiteral("lornit-read: %1\n").arg(QString::fromStdString(Printable(*failure))), stderr);
    }
    return failure.has_value();
}

bool BusPublishing::finish(QString& summary) {
    // The flush is skipped once the broker has failed. The queue and drop counts are read before
    // stop.
    bool ok = !failed() && publisher_->flush(kFinalFlush);
    const std::size_t left = publisher_->queued();
    const std::uint64_t dropped = publisher_->dropped();
    publisher_->stop();
    // Checked again after stop so that a failure arising while stopping also makes the run fail.
    ok = ok && !failed();
    summary = QStringLiteral("messages queued for the broker: %1, dropped: %2, undelivered at the end: %3%4")
                  .arg(published_)
                  .arg(dropped)
                  .arg(left)
                  .arg(keptInStore_ && left > 0 ? QStringLiteral(" (kept in the store for the next run)") : QString());
    return ok;
}

}  // namespace lornit::cli
