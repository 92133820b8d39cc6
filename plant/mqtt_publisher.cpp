/*
 * Runs one libmosquitto client on a worker thread that drains a shared OutboundQueue to the
 * broker. Callers' threads touch the queue and flags only under mutex_, then poke the worker
 * through a non-blocking pipe so its poll() returns at once. libmosquitto callbacks run on the
 * worker inside mosquitto_loop and update the same state. Each lost connection destroys the client
 * and rewinds the queue, and a new client is made after a doubling pause. A final refusal, an
 * unverifiable certificate before the first session, or stop() ends the loop, after which
 * goodbye() announces "offline".
 */
#include "mqtt_publisher.h"

#include <mosquitto.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lornit::plant {

namespace {

using Clock = std::chrono::steady_clock;

// The longest the worker sleeps without looking at the connection: keeps
// libmosquitto's keep-alive and TLS buffers served.
constexpr int kLoopWaitMs = 100;
// How long stop() waits for the broker to take "offline".
constexpr auto kGoodbyeWait = std::chrono::seconds(1);

// CONNACK codes that no retry can mend.
bool Final(int connack) {
    // Any other nonzero code gives only a note, not a failure.
    return connack == 1 || connack == 2 || connack == 4 || connack == 5;
}

// mosquitto_lib_init runs once per process, however many publishers are built.
std::once_flag g_libInit;

std::string BrokerName(const BrokerAddress& b) {
    return (b.tls ? "mqtts://" : "mqtt://") + b.host + ":" + std::to_string(b.port);
}

}  // namespace

MqttPublisher::MqttPublisher(PublisherOptions options)
    : options_(std::move(options)), queue_(options_.queueEntries, options_.queueBytes) {
    std::call_once(g_libInit, [] { mosquitto_lib_init(); });
    int fds[2];
    // The pipe lets publish() and stop() interrupt the worker's poll(), which cannot wait on the
    // condition variable.
    if (pipe(fds) != 0) {
        throw std::runtime_error("cannot create the publisher's wake-up pipe");
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    // Non-blocking lets wake() return at once when the pipe is full, since a wake-up is then
    // already pending, and lets the drain loop in run() stop at an empty pipe; FD_CLOEXEC keeps
    // the descriptors out of spawned processes.
    for (const int fd : fds) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // The thread starts last, once the queue and both pipe ends exist, since run() uses them at
    // once.
    thread_ = std::thread([this] { run(); });
}

MqttPublisher::~MqttPublisher() {
    // The thread is joined before the pipe is closed, because the worker polls wakeRead_ until it
    // ends.
    stop();
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void MqttPublisher::wake() {
    const char c = 1;
    // A failed write is ignored: a full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &c, 1);
}

void MqttPublisher::note(const std::string& message) {
    if (options_.note) {
        options_.note(message);
    }
}

void MqttPublisher::publish(std::string topic, std::string payload, bool retain) {
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t before = queue_.dropped();
        queue_.push({std::move(topic), std::move(payload), retain, 0});
        // Only the first drop since the last report makes a note, so an outage does not print one
        // line per message: with droppedNoted_ at 0 the first drop (before 0) notes, the second
        // (before 1) stays silent until onConnect reports the total and moves droppedNoted_.
        if (queue_.dropped() > before && before == droppedNoted_) {
            note("the broker queue is full (" + std::to_string(queue_.size()) +
                 " messages): dropping the oldest");
        }
    }
    wake();
}

bool MqttPublisher::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // fail and onPublish notify changed_, so the predicate is checked again on each
    // acknowledgement.
    changed_.wait_for(lock, timeout, [&] { return queue_.empty() || failure_ || stopRequested_; });
    // A stop or failure ends the wait early but still returns false while messages remain.
    return queue_.empty();
}

void MqttPublisher::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    // Both signals are needed: the condition variable reaches waitForWork during a backoff, the
    // pipe reaches poll() while a client exists; joining only a joinable thread makes the
    // destructor's second call harmless.
    changed_.notify_all();
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::optional<std::string> MqttPublisher::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

std::uint64_t MqttPublisher::dropped() const {
    std::lock_guard lock(mutex_);
    return queue_.dropped();
}

std::size_t MqttPublisher::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void MqttPublisher::fail(const std::string& message) {
    {
        std::lock_guard lock(mutex_);
        // Only the first failure is kept and reported by failure().
        if (!failure_) {
            failure_ = message;
        }
    }
    changed_.notify_all();
}


bool MqttPublisher::connect() {
    // A clean session for each new client, with `this` as the user data through which the static
    // callbacks reach the publisher.
    client_ = mosquitto_new(options_.clientId.c_str(), true, this);
    if (client_ == nullptr) {
        fail("cannot create an MQTT client");
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(client_, &MqttPublisher::onConnect);
    mosquitto_disconnect_callback_set(client_, &MqttPublisher::onDisconnect);
    mosquitto_publish_callback_set(client_, &MqttPublisher::onPublish);
    static const std::string offline = "offline";
    // The will makes the broker itself publish a retained "offline" when the connection drops
    // without a clean disconnect.
    mosquitto_will_set(client_, options_.availabilityTopic.c_str(), static_cast<int>(offline.size()),
                       offline.data(), 1, true);
    if (options_.credentials) {
        mosquitto_username_pw_set(client_, options_.credentials->username.c_str(),
                                  options_.credentials->password.c_str());
    }
    if (options_.broker.tls) {
        // Without a CA file the system's trusted certificates decide.
        const int rc = options_.caFile.empty()
                           ? mosquitto_tls_set(client_, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr)
                           : mosquitto_tls_set(client_, options_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            fail("cannot use the CA file " + options_.caFile + ": " + mosquitto_strerror(rc));
            return false;
        }
    }
    // onConnect sets it once the broker accepts the connection; until then sendPending sends
    // nothing.
    sessionUp_ = false;
    const int rc = mosquitto_connect_async(client_, options_.broker.host.c_str(), options_.broker.port,
                                           options_.keepAliveS);
    if (rc != MOSQ_ERR_SUCCESS) {
        // connectionFailed destroys the client, so run() waits out the backoff before making a new
        // one.
        connectionFailed(rc);
        return false;
    }
    return true;
}

void MqttPublisher::connectionFailed(int rc) {
    // errno is read first, before the calls below can overwrite it.
    std::string why = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
    bool tlsFailure = false;
    {
        std::lock_guard lock(mutex_);
        // A TLS error after a session has once been accepted counts as an outage and is retried.
        tlsFailure = rc == MOSQ_ERR_TLS && !everConnected_;
    }
    if (tlsFailure) {
        fail("TLS connection to " + BrokerName(options_.broker) +
             " failed: the broker's certificate could not be verified" +
             (options_.caFile.empty() ? " (give its CA with --mqtt-ca)" : " against " + options_.caFile));
    }
    dropClient();
    std::lock_guard lock(mutex_);
    // lostNoted_ allows one "unreachable" note per outage and onConnect clears it; no note once a
    // failure is set.
    if (!lostNoted_ && !failure_) {
        lostNoted_ = true;
        note("broker " + BrokerName(options_.broker) + " unreachable (" + why + "); queueing readings");
    }
}

void MqttPublisher::dropClient() {
    if (client_ != nullptr) {
        mosquitto_destroy(client_);
        client_ = nullptr;
    }
    std::lock_guard lock(mutex_);
    sessionUp_ = false;
    connected_ = false;
    // Every sent but unacknowledged entry becomes unsent, so the next client resends them from the
    // head in order.
    queue_.connectionLost();
}

void MqttPublisher::sendPending() {
    std::lock_guard lock(mutex_);
    if (!sessionUp_) {
        return;
    }
    // The retained drop counter is republished only when it has grown; after a failed publish
    // droppedPublished_ stays behind and the next pass tries again.
    if (queue_.dropped() > droppedPublished_) {
        const std::string count = std::to_string(queue_.dropped());
        if (mosquitto_publish(client_, nullptr, options_.droppedTopic.c_str(), static_cast<int>(count.size()),
                              count.data(), 1, true) == MOSQ_ERR_SUCCESS) {
            droppedPublished_ = queue_.dropped();
        }
    }
    // Each entry is marked with its message id so onPublish can find it; the loop stops at
    // maxInFlight unacknowledged entries.
    while (Outbound* m = queue_.nextToSend(options_.maxInFlight)) {
        int mid = 0;
        const int rc = mosquitto_publish(client_, &mid, m->topic.c_str(), static_cast<int>(m->payload.size()),
                                         m->payload.data(), 1, m->retain);
        if (rc != MOSQ_ERR_SUCCESS) {
            break;  // the loop finds out what happened to the connection
        }
        queue_.sent(*m, mid);
    }
}

void MqttPublisher::onConnect(mosquitto* m, void* self, int rc) {
    auto* p = static_cast<MqttPublisher*>(self);
    if (rc != 0) {
        const std::string why = mosquitto_connack_string(rc);
        // A final refusal sets failure_, which run() checks after mosquitto_loop returns, ending
        // publishing.
        if (Final(rc)) {
            p->fail("broker " + BrokerName(p->options_.broker) + " refused the connection: " + why);
        } else {
            p->note("broker " + BrokerName(p->options_.broker) + " refused the connection for now: " + why);
        }
        return;
    }
    static const std::string online = "online";
    // The retained "online" replaces any "offline" left on the availability topic by the will or
    // by goodbye().
    mosquitto_publish(m, nullptr, p->options_.availabilityTopic.c_str(), static_cast<int>(online.size()),
                      online.data(), 1, true);
    std::lock_guard lock(p->mutex_);
    p->sessionUp_ = true;
    p->connected_ = true;
    const bool again = p->everConnected_;
    p->everConnected_ = true;
    p->lostNoted_ = false;
    // Example: on a reconnection with 40 queued, droppedNoted_ 3 and 10 dropped, the note reads
    // "reconnected to ...; 40 messages to deliver; 7 oldest messages were dropped meanwhile (10 in
    // all)" and droppedNoted_ becomes 10.
    std::string message = (again ? "reconnected to " : "connected to ") + BrokerName(p->options_.broker);
    if (again) {
        message += "; " + std::to_string(p->queue_.size()) + " messages to deliver";
    }
    if (p->queue_.dropped() > p->droppedNoted_) {
        message += "; " + std::to_string(p->queue_.dropped() - p->droppedNoted_) +
                   " oldest messages were dropped meanwhile (" + std::to_string(p->queue_.dropped()) +
                   " in all)";
        p->droppedNoted_ = p->queue_.dropped();
    }
    p->note(message);
}

void MqttPublisher::onDisconnect(mosquitto*, void* self, int) {
    auto* p = static_cast<MqttPublisher*>(self);
    std::lock_guard lock(p->mutex_);
    // Clearing sessionUp_ keeps sendPending from publishing on this client.
    p->sessionUp_ = false;
    p->connected_ = false;
}

void MqttPublisher::onPublish(mosquitto*, void* self, int mid) {
    auto* p = static_cast<MqttPublisher*>(self);
    {
        std::lock_guard lock(p->mutex_);
        // Acknowledgements of the availability and drop-counter messages match no queue entry and
        // leave the queue as it is.
        p->queue_.acknowledged(mid);
        if (mid == p->goodbyeMid_) {
            p->goodbyeAcked_ = true;
        }
    }
    p->changed_.notify_all();
}

void MqttPublisher::waitForWork(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    // publish() does not notify changed_, so new messages do not cut a backoff short; only stop or
    // failure does.
    changed_.wait_until(lock, until, [&] { return stopRequested_ || failure_.has_value(); });
}

void MqttPublisher::run() {
    // Each failed attempt doubles the pause up to backoffMax: with 250 ms and 10000 ms the pauses
    // run 250, 500, 1000, ... 8000, then 10000; an accepted session resets it.
    auto backoff = options_.backoffMin;
    auto nextAttempt = Clock::now();
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_ || failure_) {
                break;
            }
        }
        if (client_ == nullptr) {
            waitForWork(nextAttempt);
            {
                std::lock_guard lock(mutex_);
                if (stopRequested_ || failure_) {
                    break;
                }
            }
            if (!connect()) {
                nextAttempt = Clock::now() + backoff;
                backoff = std::min(backoff * 2, options_.backoffMax);
                continue;
            }
        }
        // Queued messages go out before the wait, so a publish that woke the loop is sent in the
        // same pass.
        sendPending();

        // POLLOUT is asked for only when libmosquitto has bytes to write, since a writable socket
        // would end poll() at once; a socket of -1 leaves only the pipe to wait on.
        pollfd fds[2] = {{wakeRead_, POLLIN, 0},
                         {mosquitto_socket(client_),
                          static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)), 0}};
        ::poll(fds, fds[1].fd >= 0 ? 2 : 1, kLoopWaitMs);
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // Reads until the non-blocking pipe is empty, so several wake-ups cost one pass.
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        // Timeout 0 because poll() already waited; the callbacks above run on this thread during
        // this call.
        const int rc = mosquitto_loop(client_, 0, 1);
        bool up = false;
        {
            std::lock_guard lock(mutex_);
            up = sessionUp_;
            // A failure set by onConnect during that call ends the loop before any retry.
            if (failure_) {
                break;
            }
        }
        if (up) {
            backoff = options_.backoffMin;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            connectionFailed(rc);
            nextAttempt = Clock::now() + backoff;
            backoff = std::min(backoff * 2, options_.backoffMax);
        }
    }
    // goodbye needs the live client, dropClient then destroys it, and the last notify lets flush()
    // callers see the end.
    goodbye();
    dropClient();
    changed_.notify_all();
}

void MqttPublisher::goodbye() {
    {
        std::lock_guard lock(mutex_);
        // With no accepted session nothing is announced.
        if (client_ == nullptr || !sessionUp_) {
            return;
        }
        static const std::string offline = "offline";
        goodbyeAcked_ = false;
        // A clean DISCONNECT makes the broker discard the will, so "offline" is published here
        // first.
        if (mosquitto_publish(client_, &goodbyeMid_, options_.availabilityTopic.c_str(),
                              static_cast<int>(offline.size()), offline.data(), 1, true) != MOSQ_ERR_SUCCESS) {
            return;
        }
    }
    const auto until = Clock::now() + kGoodbyeWait;
    // Runs the client in 50 ms steps until onPublish marks the PUBACK, for at most kGoodbyeWait; a
    // loop error means the connection is already gone.
    while (Clock::now() < until) {
        {
            std::lock_guard lock(mutex_);
            if (goodbyeAcked_) {
                break;
            }
        }
        if (mosquitto_loop(client_, 50, 1) != MOSQ_ERR_SUCCESS) {
            return;
        }
    }
    mosquitto_disconnect(client_);
    // One more loop call writes out the DISCONNECT packet.
    mosquitto_loop(client_, 0, 1);
}

}  // namespace lornit::plant
