/*
 * Runs an MQTT client on its own worker thread. Other threads queue readings with publish and
 * discovery configs with publishConfig under mutex_, then write a byte to a pipe that wakes the
 * worker. run connects with growing backoff, sends what the in-flight window allows, polls the
 * pipe and socket, and drives libmosquitto, whose callbacks update the session flags and
 * acknowledge messages. Losing the connection is said once, and repeated drops are then summarized
 * per period. stop sets a flag, wakes and joins the thread, which says "offline" on its way out.
 */
#include "plant/publish/mqtt_publisher.h"

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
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
    // In MQTT 3.1.1, these CONNACK codes are: unacceptable protocol version, identifier rejected,
    // bad user name or password, and not authorized. Code 3, server unavailable, is left to retry.
    return connack == 1 || connack == 2 || connack == 4 || connack == 5;
}

// libmosquitto is initialised once per process, however many publishers are created.
std::once_flag g_libInit;

std::string BrokerName(const BrokerAddress& b) {
    return (b.tls ? "mqtts://" : "mqtt://") + b.host + ":" + std::to_string(b.port);
}

// Rounds up to whole seconds, with at least 1. From 120 s on, it rounds to the nearest minute: 90
// s gives "90 s", and 150 s gives "3 min".
std::string Span(Clock::duration d) {
    const auto s = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
    return s < 120 ? std::to_string(s) + " s" : std::to_string((s + 30) / 60) + " min";
}

std::string Messages(std::size_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); }

// Where the TLS context keeps the publisher's note of why the broker's
// certificate was refused.
int RefusalIndex() {
    // The index is allocated once, on first use, and shared by every context.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Leaves OpenSSL's verdict unchanged. On a refusal, it records the error into the int the context
// points at, but only while that int still holds X509_V_OK, so the first error of a chain is kept.
// tlsFailure reads it.
int KeepRefusal(int ok, X509_STORE_CTX* store) {
    if (ok == 0) {
        const auto* ssl =
            static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* refusal = ssl != nullptr ? static_cast<int*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), RefusalIndex()))
                                       : nullptr;
        if (refusal != nullptr && *refusal == X509_V_OK) {
            *refusal = X509_STORE_CTX_get_error(store);
        }
    }
    return ok;
}

// Adds the PEM certificates in `pem` to `store`: how many, or -1 when one
// of them is damaged.
int AddCertificates(const std::string& pem, X509_STORE* store) {
    // The memory BIO reads the caller's string without copying it, so pem must outlive it.
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                         &BIO_free);
    ERR_clear_error();
    int added = 0;
    // Certificates the store does not take are not counted, but reading goes on. Each one is freed
    // here after the add.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        added += X509_STORE_add_cert(store, cert) == 1 ? 1 : 0;
        X509_free(cert);
    }
    // The text simply ends: no further "-----BEGIN".
    const unsigned long last = ERR_peek_last_error();
    // Reading ends cleanly only when the last error says that no further start line exists. Any
    // other error, such as a damaged block, gives -1.
    const bool clean = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return clean ? added : -1;
}

// libmosquitto would read the CA file by name when it connects (a second
// open of what the operator named, after the checks). The context is built
// here instead, from the text already read, with what libmosquitto's own
// would check: the chain up to the CA and the broker's name.
SSL_CTX* MakeTlsContext(const PublisherOptions& o, std::string& error) {
    // Requires TLS 1.2 at least. Without a CA file, the system directory is trusted. The result is
    // owned by the caller, and it is null with `error` set on failure.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        error = "cannot set up TLS";
        return nullptr;
    }
    if (o.caFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx.get(), nullptr, "/etc/ssl/certs") != 1) {
            error = "cannot use the system's trusted certificates in /etc/ssl/certs";
            return nullptr;
        }
    } else {
        const int added = AddCertificates(o.caPem, SSL_CTX_get_cert_store(ctx.get()));
        if (added <= 0) {
            error = "the CA file " + o.caFile +
                    (added == 0 ? " holds no PEM certificate" : " holds a certificate that cannot be read");
            return nullptr;
        }
    }
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
    const std::string& host = o.broker.host;
    // The host is first tried as an IP address. When it is not one, it is checked as a DNS name,
    // with partial wildcards such as "b*.example" refused.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
            error = "cannot check the broker's certificate against the name " + host;
            return nullptr;
        }
    }
    // Clears errors queued by the failed IP parse, so they do not show up in a later error check.
    ERR_clear_error();
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, &KeepRefusal);
    return ctx.release();
}

}  // namespace

// Both pipe ends are made non-blocking, so that wake never blocks on a full pipe and draining
// stops when the pipe is empty. A TLS setup failure is stored before the thread starts, so run
// leaves at its first check. The thread is started last, once every member is set.
MqttPublisher::MqttPublisher(PublisherOptions options)
    : options_(std::move(options)),
      queue_(options_.queueEntries, options_.queueBytes),
      configs_(options_.configTopics, options_.configBytes) {
    std::call_once(g_libInit, [] { mosquitto_lib_init(); });
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("cannot create the publisher's wake-up pipe");
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    for (const int fd : fds) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (options_.broker.tls) {
        std::string why;
        tls_ = MakeTlsContext(options_, why);
        if (tls_ == nullptr) {
            failure_ = why;  // the thread ends at once
        } else {
            // The refusal slot points at tlsRefusal_, which lives as long as this publisher and
            // its context.
            SSL_CTX_set_ex_data(tls_, RefusalIndex(), &tlsRefusal_);
        }
    }
    thread_ = std::thread([this] { run(); });
}

// stop joins the thread first, so the worker no longer uses the pipe or the context when they are
// closed and freed.
MqttPublisher::~MqttPublisher() {
    stop();
    ::close(wakeRead_);
    ::close(wakeWrite_);
    if (tls_ != nullptr) {
        SSL_CTX_free(tls_);
    }
}

void MqttPublisher::wake() {
    // A full pipe just loses this byte. One unread byte is enough to end the worker's poll.
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &c, 1);
}

void MqttPublisher::note(const std::string& message) {
    if (options_.note) {
        options_.note(message);
    }
}

void MqttPublisher::publish(std::string topic, std::string payload, bool retain, std::uint64_t key) {
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t before = queue_.dropped();
        queue_.push({std::move(topic), std::move(payload), retain, 0, key});
        // Said only when this push caused the first drop since droppedNoted_ was last brought up
        // to date. droppedMeanwhile later reports how many followed.
        if (queue_.dropped() > before && before == droppedNoted_) {
            note("the broker queue is full (" + std::to_string(queue_.size()) +
                 " messages): dropping the oldest");
        }
    }
    wake();
}

bool MqttPublisher::publishConfig(std::string topic, std::string payload) {
    // One libmosquitto refuses would stay at the head of the lane.
    if (!IsTopicName(topic)) {
        return false;
    }
    bool taken = false;
    {
        std::lock_guard lock(mutex_);
        taken = configs_.push(std::move(topic), std::move(payload));
        // The refusal note is said once per publisher, because the flag is never reset.
        if (!taken && !configRefusalSaid_) {
            configRefusalSaid_ = true;
            note("more than " + std::to_string(options_.configTopics) + " discovery configs (or " +
                 std::to_string(options_.configBytes / (1024 * 1024)) +
                 " MiB) wait for the broker: refusing further ones (said once)");
        }
    }
    wake();
    return taken;
}

// Waits until both lanes are empty, a failure is set, stop is requested or the timeout passes. The
// result tells only whether readings are all delivered; configs may still wait.
bool MqttPublisher::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout,
                      [&] { return (queue_.empty() && configs_.empty()) || failure_ || stopRequested_; });
    return queue_.empty();
}

// A second call sets the flag again and finds the thread no longer joinable.
void MqttPublisher::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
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

std::vector<std::uint64_t> MqttPublisher::takeDone() {
    std::lock_guard lock(mutex_);
    return queue_.takeDone();
}

std::size_t MqttPublisher::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

// Only the first failure is kept. The notify wakes flush and waitForWork, so they see it.
void MqttPublisher::fail(const std::string& message) {
    {
        std::lock_guard lock(mutex_);
        if (!failure_) {
            failure_ = message;
        }
    }
    changed_.notify_all();
}


// Called only on the worker thread, and only while no client exists. It asks for a clean session
// and passes `this` to every callback. The will makes the broker publish a retained "offline" when
// the connection dies without a DISCONNECT. mosquitto_connect_async returning success only means
// the attempt started; onConnect tells how it ended.
bool MqttPublisher::connect() {
    client_ = mosquitto_new(options_.clientId.c_str(), true, this);
    if (client_ == nullptr) {
        fail("cannot create an MQTT client");
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(client_, &MqttPublisher::onConnect);
    mosquitto_disconnect_callback_set(client_, &MqttPublisher::onDisconnect);
    mosquitto_publish_callback_set(client_, &MqttPublisher::onPublish);
    mosquitto_message_callback_set(client_, &MqttPublisher::onMessage);
    static const std::string offline = "offline";
    mosquitto_will_set(client_, options_.availabilityTopic.c_str(), static_cast<int>(offline.size()),
                       offline.data(), 1, true);
    if (options_.credentials) {
        mosquitto_username_pw_set(client_, options_.credentials->username.c_str(),
                                  options_.credentials->password.c_str());
    }
    // tlsRefusal_ is reset before each attempt, so tlsFailure describes this attempt only.
    if (tls_ != nullptr) {
        // Taken as it is, without libmosquitto's defaults (which want a CA
        // file to read).
        tlsRefusal_ = X509_V_OK;
        if (mosquitto_int_option(client_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS ||
            mosquitto_void_option(client_, MOSQ_OPT_SSL_CTX, tls_) != MOSQ_ERR_SUCCESS) {
            fail("this libmosquitto cannot take a TLS context");
            return false;
        }
    }
    const int rc = mosquitto_connect_async(client_, options_.broker.host.c_str(), options_.broker.port,
                                           options_.keepAliveS);
    if (rc != MOSQ_ERR_SUCCESS) {
        connectionFailed(rc);
        return false;
    }
    return true;
}

void MqttPublisher::connectionFailed(int rc) {
    // errno is read first, before any other call can change it.
    const std::string why = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
    bool tlsFinal = false;
    bool wasUp = false;
    {
        std::lock_guard lock(mutex_);
        // A TLS error before any connection has ever succeeded is taken as final, and the
        // publisher stops instead of retrying.
        tlsFinal = rc == MOSQ_ERR_TLS && !everConnected_;
        wasUp = sessionStarted_;
    }
    if (tlsFinal) {
        fail(tlsFailure());
    }
    // Called without the lock held, since dropClient takes the mutex itself.
    dropClient();
    std::lock_guard lock(mutex_);
    if (failure_) {
        return;
    }
    lastLoss_ = why;
    // While drops are being summarized, this only counts the loss, and only when a session had
    // been up.
    if (dropsSince_) {
        unsaidDrops_ += wasUp ? 1 : 0;  // for the summary
        return;
    }
    // Otherwise "unreachable" is said once. A drop period starts only if a session had been up, so
    // repeated failed attempts while down are not counted as drops.
    if (said_ != Said::Down) {
        said_ = Said::Down;
        note("broker " + BrokerName(options_.broker) + " unreachable (" + why + "); queueing readings");
        if (wasUp) {
            dropsSince_ = Clock::now();
            unsaidDrops_ = 0;
        }
    }
}

// X509_V_OK means the verify callback never refused, so the handshake failed for another reason.
std::string MqttPublisher::tlsFailure() const {
    const std::string failed = "TLS connection to " + BrokerName(options_.broker) + " failed: ";
    switch (tlsRefusal_) {
        case X509_V_OK:
            return failed + "no TLS handshake (does the broker take TLS on this port?)";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return failed + "the broker's certificate does not name " + options_.broker.host +
                   " (the host name does not match)";
        default:
            return failed + "the broker's certificate could not be verified" +
                   (options_.caFile.empty() ? " (give its CA with --mqtt-ca)" : " against " + options_.caFile) +
                   ": " + X509_verify_cert_error_string(tlsRefusal_);
    }
}

void MqttPublisher::dropClient() {
    if (client_ != nullptr) {
        mosquitto_destroy(client_);
        client_ = nullptr;
    }
    std::lock_guard lock(mutex_);
    sessionUp_ = false;
    sessionStarted_ = false;
    connected_ = false;
    // Both lanes are told the connection is gone, after the session flags are cleared.
    queue_.connectionLost();
    configs_.connectionLost();
}

// The caller holds mutex_. With 10 noted and 25 dropped, this returns "; 15 oldest messages were
// dropped meanwhile (25 in all)" and notes 25.
std::string MqttPublisher::droppedMeanwhile() {
    if (queue_.dropped() == droppedNoted_) {
        return {};
    }
    const std::string s = "; " + std::to_string(queue_.dropped() - droppedNoted_) +
                          " oldest messages were dropped meanwhile (" + std::to_string(queue_.dropped()) +
                          " in all)";
    droppedNoted_ = queue_.dropped();
    return s;
}

// While a drop period is open, this speaks once per dropSummaryEvery, or at the end, and only if
// more drops happened; then a new period starts. A period with no drops closes the run. If a
// summary had been said, the current state is reported once.
void MqttPublisher::summarizeDrops(bool final) {
    std::lock_guard lock(mutex_);
    if (!dropsSince_ || failure_) {
        return;
    }
    const auto now = Clock::now();
    if (!final && now - *dropsSince_ < options_.dropSummaryEvery) {
        return;
    }
    const std::string broker = BrokerName(options_.broker);
    const std::string waiting = Messages(queue_.size());
    if (unsaidDrops_ > 0) {
        said_ = Said::Dropping;
        note("broker " + broker + " dropped the connection again " + std::to_string(unsaidDrops_) +
             (unsaidDrops_ == 1 ? " time" : " times") + " in the last " +
             Span(final ? now - *dropsSince_ : options_.dropSummaryEvery) +
             (connected_ ? "; connected now, " + waiting + " to deliver"
                         : "; unreachable now (" + lastLoss_ + "), still queueing (" + waiting + ")") +
             droppedMeanwhile());
        unsaidDrops_ = 0;
        dropsSince_ = now;
        return;
    }
    // A whole period without a drop: the next one is said again, and
    // after a summary the state it ended in.
    dropsSince_.reset();
    // After a plain "unreachable" note, said_ is Down, not Dropping, and nothing more is said
    // here.
    if (said_ == Said::Dropping) {
        if (connected_) {
            said_ = Said::Up;
            note("the connection to " + broker + " holds again; " + waiting + " to deliver" + droppedMeanwhile());
        } else {
            said_ = Said::Down;
            note("broker " + broker + " unreachable (" + lastLoss_ + "); queueing readings");
        }
    }
}

// Does nothing without an established session. Everything runs under mutex_, which the callbacks
// also take.
void MqttPublisher::sendPending() {
    std::lock_guard lock(mutex_);
    if (!sessionUp_) {
        return;
    }
    // The retained drop count goes out whenever it has grown. A failed publish is tried again on
    // the next pass.
    if (queue_.dropped() > droppedPublished_) {
        const std::string count = std::to_string(queue_.dropped());
        if (mosquitto_publish(client_, nullptr, options_.droppedTopic.c_str(), static_cast<int>(count.size()),
                              count.data(), 1, true) == MOSQ_ERR_SUCCESS) {
            droppedPublished_ = queue_.dropped();
        }
    }
    // Each message goes out at QoS 1, with the retain flag it was queued with.
    const auto send = [&](Outbound& m) {
        int mid = 0;
        const int rc = mosquitto_publish(client_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                         m.payload.data(), 1, m.retain);
        // A mid of 0 stops this pass. The following mosquitto_loop reports what happened to the
        // connection.
        return rc == MOSQ_ERR_SUCCESS ? mid : 0;  // 0: the loop finds out what happened to the connection
    };
    // Readings first, in the whole window but what configs hold.
    while (Outbound* m = queue_.nextToSend(options_.maxInFlight - configs_.inFlight())) {
        const int mid = send(*m);
        if (mid == 0) {
            return;
        }
        queue_.sent(*m, mid);
    }
    // Configs only when no reading waits, and in half the window at most:
    // the other half is always free for the next reading.
    if (queue_.inFlight() < queue_.size()) {
        return;
    }
    // With maxInFlight 20 and 4 configs in flight, readings may use 16 slots. Configs get at most
    // 10 slots, never more than the readings leave free, and at least 1 slot even when maxInFlight
    // is 1.
    const std::size_t half = std::max<std::size_t>(1, options_.maxInFlight / 2);
    while (Outbound* m = configs_.nextToSend(std::min(half, options_.maxInFlight - queue_.inFlight()))) {
        const int mid = send(*m);
        if (mid == 0) {
            return;
        }
        configs_.sent(*m, mid);
    }
}

// Runs inside mosquitto_loop on the worker thread. A refusal with a final code fails the
// publisher; fail takes the mutex itself, so it is called unlocked.
void MqttPublisher::onConnect(mosquitto* m, void* self, int rc) {
    auto* p = static_cast<MqttPublisher*>(self);
    if (rc != 0) {
        const std::string why = mosquitto_connack_string(rc);
        if (Final(rc)) {
            p->fail("broker " + BrokerName(p->options_.broker) + " refused the connection: " + why);
            return;
        }
        // Said like an unreachable broker: once, not at every attempt.
        std::lock_guard lock(p->mutex_);
        // Other refusals are kept as lastLoss_ for later messages, and said once unless a drop
        // period is open.
        p->lastLoss_ = "refused for now: " + why;
        if (p->said_ != Said::Down && !p->dropsSince_) {
            p->said_ = Said::Down;
            p->note("broker " + BrokerName(p->options_.broker) + " refused the connection for now: " + why +
                    "; queueing readings");
        }
        return;
    }
    // A clean session each time: the subscriptions are made anew.
    for (const std::string& topic : p->options_.subscriptions) {
        // The session is clean, so the subscriptions are made again after each connect. The
        // retained "online" that follows replaces the will's "offline".
        mosquitto_subscribe(m, nullptr, topic.c_str(), 1);
    }
    static const std::string online = "online";
    mosquitto_publish(m, nullptr, p->options_.availabilityTopic.c_str(), static_cast<int>(online.size()),
                      online.data(), 1, true);
    std::lock_guard lock(p->mutex_);
    p->sessionUp_ = true;
    p->sessionStarted_ = true;
    p->sessionSince_ = Clock::now();
    p->connected_ = true;
    const bool again = p->everConnected_;
    p->everConnected_ = true;
    // Up means the connection came back within a drop run, and Dropping means a summary is
    // pending; in both cases nothing is said here.
    if (p->said_ == Said::Up || p->said_ == Said::Dropping) {
        return;  // back within a run of drops: the summary tells
    }
    // After "unreachable", say what has waited meanwhile.
    const bool waited = p->said_ == Said::Down;
    p->said_ = Said::Up;
    // The first connection says "connected to", and later ones say "reconnected to". After Down,
    // the note adds the number of messages waiting.
    std::string message = (again ? "reconnected to " : "connected to ") + BrokerName(p->options_.broker);
    if (waited) {
        message += "; " + Messages(p->queue_.size()) + " to deliver";
    }
    p->note(message + p->droppedMeanwhile());
}

// sessionStarted_ stays set, so connectionFailed counts this loss as a drop of a session that had
// been up.
void MqttPublisher::onDisconnect(mosquitto*, void* self, int) {
    auto* p = static_cast<MqttPublisher*>(self);
    std::lock_guard lock(p->mutex_);
    p->sessionUp_ = false;
    p->connected_ = false;
}

// A mid that is not the readings lane's is offered to the configs lane. The goodbye's mid is
// checked on its own. The notify wakes flush.
void MqttPublisher::onPublish(mosquitto*, void* self, int mid) {
    auto* p = static_cast<MqttPublisher*>(self);
    {
        std::lock_guard lock(p->mutex_);
        if (!p->queue_.acknowledged(mid)) {
            p->configs_.acknowledged(mid);
        }
        if (mid == p->goodbyeMid_) {
            p->goodbyeAcked_ = true;
        }
    }
    p->changed_.notify_all();
}

// Called on the worker thread with no lock held. A null payload, as in an empty message, is passed
// as an empty string.
void MqttPublisher::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* p = static_cast<MqttPublisher*>(self);
    if (p->options_.received) {
        const auto* bytes = static_cast<const char*>(message->payload);
        p->options_.received(*p, message->topic,
                             bytes != nullptr ? std::string(bytes, static_cast<std::size_t>(message->payloadlen))
                                              : std::string(),
                             message->retain);
    }
}

// Ends early only on stop or a failure. Messages published meanwhile just queue until the next
// attempt.
void MqttPublisher::waitForWork(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return stopRequested_ || failure_.has_value(); });
}

// Each pass checks for stop or failure, gives a due summary, runs tick, connects when an attempt
// is due, sends, polls the pipe and socket for up to 100 ms, drains the pipe and serves
// libmosquitto once. The backoff doubles after each failure, up to backoffMax: for example 1, 2,
// 4, 8 s.
void MqttPublisher::run() {
    auto backoff = options_.backoffMin;
    auto nextAttempt = Clock::now();
    while (true) {
        // summaryDue shortens the wait between attempts, so a due summary is not held back by the
        // backoff.
        auto summaryDue = Clock::time_point::max();
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_ || failure_) {
                break;
            }
            if (dropsSince_) {
                summaryDue = *dropsSince_ + options_.dropSummaryEvery;
            }
        }
        summarizeDrops(false);
        if (options_.tick) {
            options_.tick(*this);
        }
        if (client_ == nullptr) {
            if (Clock::now() < nextAttempt) {
                waitForWork(std::min(nextAttempt, summaryDue));
                continue;
            }
            if (!connect()) {
                nextAttempt = Clock::now() + backoff;
                backoff = std::min(backoff * 2, options_.backoffMax);
                continue;
            }
        }
        sendPending();

        // The socket is -1 before the connection is made, and then only the pipe is polled.
        // POLLOUT is asked for only when libmosquitto has bytes to write.
        pollfd fds[2] = {{wakeRead_, POLLIN, 0},
                         {mosquitto_socket(client_),
                          static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)), 0}};
        ::poll(fds, fds[1].fd >= 0 ? 2 : 1, kLoopWaitMs);
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // Reads until the non-blocking pipe is empty, so the next poll does not wake again at
            // once.
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        // A timeout of 0, because poll has already done the waiting.
        const int rc = mosquitto_loop(client_, 0, 1);
        bool held = false;
        {
            std::lock_guard lock(mutex_);
            if (failure_) {
                break;
            }
            // A broker that drops each connection soon after taking it is
            // not hammered: the pause keeps growing until one holds.
            held = sessionUp_ && Clock::now() - sessionSince_ >= options_.backoffMax;
        }
        // The backoff returns to backoffMin only after a session has lasted backoffMax.
        if (held) {
            backoff = options_.backoffMin;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            connectionFailed(rc);
            nextAttempt = Clock::now() + backoff;
            backoff = std::min(backoff * 2, options_.backoffMax);
        }
    }
    // Once the loop ends, this gives the last summary, says goodbye, destroys the client and wakes
    // any flush.
    summarizeDrops(true);
    goodbye();
    dropClient();
    changed_.notify_all();
}

// Publishes a retained "offline" and serves the connection in 50 ms steps for up to one second, or
// until it is acknowledged. It then disconnects cleanly, so the broker discards the will. Without
// an established session, nothing is sent.
void MqttPublisher::goodbye() {
    {
        std::lock_guard lock(mutex_);
        if (client_ == nullptr || !sessionUp_) {
            return;
        }
        static const std::string offline = "offline";
        goodbyeAcked_ = false;
        if (mosquitto_publish(client_, &goodbyeMid_, options_.availabilityTopic.c_str(),
                              static_cast<int>(offline.size()), offline.data(), 1, true) != MOSQ_ERR_SUCCESS) {
            return;
        }
    }
    const auto until = Clock::now() + kGoodbyeWait;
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
    // One more pass pushes the DISCONNECT out before the client is destroyed.
    mosquitto_loop(client_, 0, 1);
}

}  // namespace lornit::plant
