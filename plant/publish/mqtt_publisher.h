// Publishes to one MQTT broker from a thread of its own, so a slow or absent
// broker never holds up the reading of the line. Messages wait in an
// OutboundQueue and leave it only when the broker has acknowledged them;
// while the broker cannot be reached they queue up (the oldest dropped when
// the queue is full) and the connection is tried again with a growing pause.
//
// A broker that refuses the client (wrong credentials, not authorised) or a
// TLS certificate that cannot be verified before the first connection is a
// failure, not a reason to retry: failure() reports it and the thread ends.
// A CA that cannot be used is a failure from the start (failure() says so
// as soon as the constructor returns), before anything is sent anywhere.
//
// The operator hears of the connection on `note`: the first time it is
// lost or cannot be made, and when it is back. A connection that keeps
// being dropped soon after it is made would say that twice a second, so
// after a drop further drops are only counted, and said as one summary at
// most every `dropSummaryEvery` and when publishing ends.
//
// Every (re)connection starts from a new client session, so libmosquitto's
// own in-flight messages never get sent next to this queue's repeats: only
// the queue resends, in its order. A message whose PUBACK was lost with the
// connection goes out twice (QoS 1: at least once).
#pragma once

#include "plant/publish/mqtt_config.h"
#include "plant/publish/outbound_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct ssl_ctx_st;

namespace lornit::plant {

// Memory allowed per queued message: a reading is 600 to 1000 bytes of JSON,
// with its topic and the queue's bookkeeping (OutboundQueue::kEntryOverhead)
// on top.
inline constexpr std::size_t kQueueBytesPerEntry = 1536;

class MqttPublisher;

struct PublisherOptions {
    BrokerAddress broker;
    // mqtts: the CA that signed the broker's certificate, as PEM text (read
    // by the caller, see ReadCaFile), and the file it came from for the
    // messages. No file: the system's trusted CAs decide.
    std::string caFile;
    std::string caPem;
    std::optional<Credentials> credentials;
    std::string clientId;
    std::string availabilityTopic;         // "online" / "offline" (the last will), retained
    std::string droppedTopic;              // total messages dropped so far, retained
    std::size_t queueEntries = 10000;
    std::size_t queueBytes = 10000 * kQueueBytesPerEntry;
    std::size_t maxInFlight = 16;
    int keepAliveS = 30;
    // The pause before the next connection attempt; it goes back to the
    // minimum once a connection has held for backoffMax.
    std::chrono::milliseconds backoffMin{250};
    std::chrono::milliseconds backoffMax{10000};
    std::chrono::milliseconds dropSummaryEvery{std::chrono::minutes(5)};
    // Where notes for the operator go (stderr in lornit-read): connection
    // lost and regained, messages dropped. Called from either thread.
    std::function<void(const std::string&)> note;
    // The retained configs (publishConfig): their own bounds, beside the
    // queue's.
    std::size_t configTopics = 20000;
    std::size_t configBytes = 64 * 1024 * 1024;
    // Topics subscribed to (QoS 1) on every connection, and what becomes of
    // a message on them: `received` runs on the publisher's thread and may
    // publish() and publishConfig() from there. `retained`: the broker
    // kept it and hands it over because of the subscription; a message
    // published while subscribed comes without it.
    std::vector<std::string> subscriptions;
    std::function<void(MqttPublisher& publisher, const std::string& topic, const std::string& payload,
                       bool retained)>
        received;
    // Called on the publisher's thread at every turn of its loop, at least
    // every 100 ms while connected: work that is due later goes here.
    std::function<void(MqttPublisher& publisher)> tick;
};

class MqttPublisher {
public:
    explicit MqttPublisher(PublisherOptions options);  // starts connecting at once
    ~MqttPublisher();                                  // stop()
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Queues a QoS 1 message. Thread-safe; never waits for the broker.
    // `key`: the message's row in the store, handed back by takeDone().
    void publish(std::string topic, std::string payload, bool retain, std::uint64_t key = 0);

    // Queues a retained config (QoS 1) in the lane of its own
    // (LatestPerTopic): sent only when no message of publish() is waiting,
    // never pushing one of them out; a newer payload for a topic still
    // waiting replaces it. False when its bounds refuse it. Thread-safe.
    bool publishConfig(std::string topic, std::string payload);

    // The store keys of the messages acknowledged or dropped since the
    // last call.
    std::vector<std::uint64_t> takeDone();

    // Waits until every queued message and config is acknowledged, the
    // publisher has failed, or `timeout` has passed. True when the queue of
    // publish() is empty (configs are sent again by every run).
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
    std::string tlsFailure() const;
    void summarizeDrops(bool final);
    std::string droppedMeanwhile();
    void goodbye();
    void fail(const std::string& message);
    void note(const std::string& message);
    void wake();

    static void onConnect(mosquitto* m, void* self, int rc);
    static void onDisconnect(mosquitto* m, void* self, int rc);
    static void onPublish(mosquitto* m, void* self, int mid);
    static void onMessage(mosquitto* m, void* self, const mosquitto_message* message);

    PublisherOptions options_;
    mosquitto* client_ = nullptr;  // the worker thread's alone
    ssl_ctx_st* tls_ = nullptr;    // mqtts: every client's TLS context
    int tlsRefusal_ = 0;           // why the last handshake refused the certificate (X509_V_ERR_*)
    int wakeRead_ = -1;
    int wakeWrite_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    OutboundQueue queue_;
    LatestPerTopic configs_;
    bool configRefusalSaid_ = false;
    std::optional<std::string> failure_;
    bool stopRequested_ = false;
    bool sessionUp_ = false;           // CONNACK accepted on the current client, still connected
    bool sessionStarted_ = false;      // CONNACK accepted on the current client
    std::chrono::steady_clock::time_point sessionSince_;
    bool everConnected_ = false;
    // What the operator was told last about the connection: nothing yet,
    // unreachable, connected, or that it keeps being dropped (a summary).
    enum class Said { Nothing, Down, Up, Dropping } said_ = Said::Nothing;
    std::string lastLoss_;             // why the connection went, for the notes
    // Since a drop was said (or summarized): drops are counted, not said.
    std::optional<std::chrono::steady_clock::time_point> dropsSince_;
    int unsaidDrops_ = 0;
    std::uint64_t droppedNoted_ = 0;   // drops already reported
    std::uint64_t droppedPublished_ = 0;
    int goodbyeMid_ = -1;
    bool goodbyeAcked_ = false;
    std::atomic<bool> connected_{false};
    std::thread thread_;
};

}  // namespace lornit::plant
