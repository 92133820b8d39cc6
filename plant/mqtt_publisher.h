// Publishes to one MQTT broker from a thread of its own, so a slow or absent
// broker never holds up the reading of the line. Messages wait in an
// OutboundQueue and leave it only when the broker has acknowledged them;
// while the broker cannot be reached they queue up (the oldest dropped when
// the queue is full) and the connection is tried again with a growing pause.
//
// A broker that refuses the client (wrong credentials, not authorised) or a
// TLS certificate that cannot be verified before the first connection is a
// failure, not a reason to retry: failure() reports it and the thread ends.
//
// Every (re)connection starts from a new client session, so libmosquitto's
// own in-flight messages never get sent next to this queue's repeats: only
// the queue resends, in its order. A message whose PUBACK was lost with the
// connection goes out twice (QoS 1: at least once).
#pragma once

#include "mqtt_config.h"
#include "outbound_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct mosquitto;

namespace lornit::plant {

struct PublisherOptions {
    BrokerAddress broker;
    std::string caFile;                    // mqtts: the CA that signed the broker's certificate
    std::optional<Credentials> credentials;
    std::string clientId;
    std::string availabilityTopic;         // "online" / "offline" (the last will), retained
    std::string droppedTopic;              // total messages dropped so far, retained
    std::size_t queueEntries = 10000;
    std::size_t queueBytes = 16u << 20;
    std::size_t maxInFlight = 16;
    int keepAliveS = 30;
    std::chrono::milliseconds backoffMin{250};
    std::chrono::milliseconds backoffMax{10000};
    // Where notes for the operator go (stderr in lornit-read): connection
    // lost and regained, messages dropped. Called from either thread.
    std::function<void(const std::string&)> note;
};

class MqttPublisher {
public:
    explicit MqttPublisher(PublisherOptions options);  // starts connecting at once
    ~MqttPublisher();                                  // stop()
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Queues a QoS 1 message. Thread-safe; never waits for the broker.
    void publish(std::string topic, std::string payload, bool retain);

    // Waits until every queued message is acknowledged, the publisher has
    // failed, or `timeout` has passed. True when the queue is empty.
    bool flush(std::chrono::milliseconds timeout);

    // Says "offline" on the availability topic when connected, disconnects
    // cleanly and ends the thread. What is still queued is lost.
    void stop();

    // The failure that ended publishing, once there is one.
    std::optional<std::string> failure() const;
    bool connected() const { return connected_.load(); }
    std::uint64_t dropped() const;
    std::size_t queued() const;

private:
    void run();
    bool connect();
    void dropClient();
    void sendPending();
    void waitForWork(std::chrono::steady_clock::time_point until);
    void connectionFailed(int rc);
    void goodbye();
    void fail(const std::string& message);
    void note(const std::string& message);
    void wake();

    static void onConnect(mosquitto* m, void* self, int rc);
    static void onDisconnect(mosquitto* m, void* self, int rc);
    static void onPublish(mosquitto* m, void* self, int mid);

    PublisherOptions options_;
    mosquitto* client_ = nullptr;  // the worker thread's alone
    int wakeRead_ = -1;
    int wakeWrite_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    OutboundQueue queue_;
    std::optional<std::string> failure_;
    bool stopRequested_ = false;
    bool sessionUp_ = false;           // CONNACK accepted on the current client
    bool everConnected_ = false;
    bool lostNoted_ = false;
    std::uint64_t droppedNoted_ = 0;   // drops already reported
    std::uint64_t droppedPublished_ = 0;
    int goodbyeMid_ = -1;
    bool goodbyeAcked_ = false;
    std::atomic<bool> connected_{false};
    std::thread thread_;
};

}  // namespace lornit::plant
