/*
 * Gathers the polling's results and renders them in the Prometheus text format, and writes that
 * text to a .prom file. reading, request, portOpened, roundEnded, publisher and central each
 * update per-device or per-line state under mutex_. text() takes the same lock and prints every
 * family in a fixed order, each sample labelled with the line. Per-channel label strings are built
 * once in reading() and reused by every later text(). WriteMetricsFile replaces the file through a
 * renamed temporary file on Unix and through QSaveFile elsewhere.
 */
#include "plant/metrics/bus_metrics.h"

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#else
#include <QSaveFile>
#include <QString>
#endif

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace lornit::plant {

namespace {

// Gives seconds since the clock's epoch, with the fraction kept.
double Seconds(WallClock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// The shortest text that reads back as the same double.
void AppendNumber(std::string& out, double value) {
    // to_chars without a format gives the shortest text that reads back as the same value, for
    // example "0.25" or "1e+20"; 32 bytes hold any double.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

// 24 bytes hold the 20 digits of the largest 64-bit value.
void AppendNumber(std::string& out, std::uint64_t value) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

// HELP and TYPE of one metric family; the help texts are this file's own.
void Family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// One sample; `labels` already written as name="value" pairs.
template <class Number>
void Sample(std::string& out, const char* name, const std::string& labels, Number value) {
    // Braces are always written. For example: lornit_device_up{line="a",address="3"} 1.
    out += name;
    out += '{';
    out += labels;
    out += "} ";
    AppendNumber(out, value);
    out += '\n';
}

// Builds one name="value" pair, with the value escaped by MetricsLabelValue.
std::string Label(const char* name, const std::string& value) {
    return std::string(name) + "=\"" + MetricsLabelValue(value) + '"';
}

// Every code that is not listed maps to "other", so all such codes share one counter.
const char* OutcomeName(std::int32_t code) {
    switch (code) {
    case kErrOk:
        return "ok";
    case kErrNoReply:
        return "no_reply";
    case kErrTooLong:
        return "too_long";
    case kErrChecksum:
        return "checksum";
    case kErrComplement:
        return "complement";
    default:
        return "other";
    }
}

}  // namespace

std::string MetricsLabelValue(const std::string& text) {
    // Through UTF-16 like Printable: bytes that are not UTF-8 come out as
    // U+FFFD, and a C1 control is one character, not two bytes.
    QString out;
    const QString in = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    out.reserve(in.size());
    for (const QChar ch : in) {
        // Works on each UTF-16 unit. Surrogates lie above the control ranges, so characters
        // outside the BMP pass through whole.
        const char16_t u = ch.unicode();
        if (u == u'\\') {
            out += QStringLiteral("\\\\");
        } else if (u == u'"') {
            out += QStringLiteral("\\\"");
        } else if (u == u'\n') {
            out += QStringLiteral("\\n");
        } else if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) {
            // The text format has no escape of its own for them: the value
            // reads \xHH, as on a terminal.
            out += QStringLiteral("\\\\x%1").arg(static_cast<unsigned>(u), 2, 16, QLatin1Char('0'));
        } else {
            out += ch;
        }
    }
    return out.toStdString();
}

// The bounds are ascending seconds; roundEnded and text() both rely on that order.
const std::vector<double>& BusMetrics::RoundBuckets() {
    // A round of one device at 19200 baud takes tens of milliseconds; a bus
    // of silent devices with five attempts each, tens of seconds.
    static const std::vector<double> buckets{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
    return buckets;
}

// The line label is escaped once here and reused by every sample, and each histogram bucket starts
// at 0.
BusMetrics::BusMetrics(LineInfo line, std::string version, WallClock::time_point start)
    : lineLabel_(Label("line", line.name)),
      version_(std::move(version)),
      startS_(Seconds(start)),
      roundBuckets_(RoundBuckets().size(), 0) {
    // Every outcome from the start, so that a rate over the first failures
    // does not miss their beginning.
    for (const std::int32_t code : {std::int32_t{kErrOk}, std::int32_t{kErrNoReply}, std::int32_t{kErrTooLong},
                                    std::int32_t{kErrChecksum}, std::int32_t{kErrComplement}, std::int32_t{-1}}) {
        // Each outcome name these codes map to starts at 0, so all of them are printed before
        // their first request.
        requests_[OutcomeName(code)] = 0;
    }
}

void BusMetrics::reading(const ReadingRecord& r) {
    std::lock_guard lock(mutex_);
    Device& d = devices_[r.address];
    // `up` follows the latest reading, good or failed.
    d.up = r.good();
    (r.good() ? d.good : d.failed) += 1;
    if (r.good()) {
        d.lastGoodS = Seconds(r.at);
    }
    // Identification and version are overwritten only when the record carries them, so a record
    // without them keeps the earlier text.
    if (r.id) {
        d.id = r.id->toStdString();
    }
    if (r.version) {
        d.version = r.version->toStdString();
    }
    // A failed reading carries the last good totals; a new series starts
    // them at 0 again, which the scraper takes for a counter reset.
    if (r.totals) {
        d.totals = r.totals;
    }
    // Rates and glitches are replaced on every record, so a failed record clears the rates it does
    // not carry.
    d.rates = r.rates;
    d.glitches = r.glitches;
    // Lamps are taken only when they were read; otherwise the previous state is still printed.
    if (r.reading.statusRead) {
        d.breaks = r.reading.breaks;
        d.shorts = r.reading.shorts;
    }
    if (r.reading.limitsRead) {
        d.limits = r.reading.limits;
    }
    for (std::size_t c = 0; c < kChannels; ++c) {
        // The label is rebuilt on the first record or when a channel's name changes. For example,
        // line L, address 3, channel 1 named "press" gives
        // line="L",address="3",channel="1",name="press".
        if (!d.labelled || d.names[c] != r.channels[c].name) {
            d.names[c] = r.channels[c].name;
            d.channelLabels[c] = lineLabel_ + ",address=\"" + std::to_string(r.address) + "\",channel=\"" +
                                 std::to_string(c + 1) + "\"," + Label("name", d.names[c]);
        }
    }
    d.labelled = true;
}

void BusMetrics::request(std::int32_t code, std::uint32_t attempts) {
    std::lock_guard lock(mutex_);
    ++requests_[OutcomeName(code)];
    // Zero or one attempt adds nothing; three attempts add 2 retries.
    if (attempts > 1) {
        retries_ += attempts - 1;
    }
}

// Only failures are counted, so the lock is taken only then.
void BusMetrics::portOpened(std::int32_t code) {
    if (code != kErrOk) {
        std::lock_guard lock(mutex_);
        ++openFailures_;
    }
}

// Each round lands in the first bucket whose bound is at least its length, and nowhere else; 0.3 s
// counts in the 0.5 bucket. A round over 60 s lands in no bucket and shows only in rounds_.
void BusMetrics::roundEnded(SteadyClock::duration took) {
    const double s = std::chrono::duration<double>(took).count();
    std::lock_guard lock(mutex_);
    const std::vector<double>& bounds = RoundBuckets();
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        if (s <= bounds[i]) {
            ++roundBuckets_[i];
            break;
        }
    }
    ++rounds_;
    roundSeconds_ += s;
}

// Replaces the snapshot; once one is set, the MQTT families appear in text().
void BusMetrics::publisher(const PublisherState& state) {
    std::lock_guard lock(mutex_);
    publisher_ = state;
}

void BusMetrics::central(const CentralState& state) {
    std::lock_guard lock(mutex_);
    central_ = state;
}

std::string BusMetrics::text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    // The reservation is only an estimate of the output size, to spare reallocation on large
    // buses.
    out.reserve(4096 + devices_.size() * kChannels * 4 * 120);

    Family(out, "lornit_build_info", "gauge", "The version of lornit-read, as a label; always 1.");
    Sample(out, "lornit_build_info", Label("version", version_), std::uint64_t{1});
    Family(out, "lornit_start_time_seconds", "gauge", "When this run of lornit-read started, in Unix time.");
    Sample(out, "lornit_start_time_seconds", lineLabel_, startS_);

    // Built per scrape from the line label and the address; the channel labels come from
    // reading().
    std::map<std::uint8_t, std::string> deviceLabels;
    for (const auto& [address, d] : devices_) {
        deviceLabels[address] = lineLabel_ + ",address=\"" + std::to_string(address) + '"';
    }

    Family(out, "lornit_device_up", "gauge", "1 when the device's last reading succeeded, 0 when it failed.");
    for (const auto& [address, d] : devices_) {
        Sample(out, "lornit_device_up", deviceLabels[address], std::uint64_t{d.up ? 1u : 0u});
    }
    Family(out, "lornit_device_readings_total", "counter", "Readings of the device by result (ok or failed).");
    for (const auto& [address, d] : devices_) {
        Sample(out, "lornit_device_readings_total", deviceLabels[address] + ",result=\"ok\"", d.good);
        Sample(out, "lornit_device_readings_total", deviceLabels[address] + ",result=\"failed\"", d.failed);
    }
    Family(out, "lornit_device_last_good_reading_timestamp_seconds", "gauge",
           "When the device's last good reading began, in Unix time.");
    for (const auto& [address, d] : devices_) {
        // Only devices with a good reading in this run print a timestamp.
        if (d.lastGoodS) {
            Sample(out, "lornit_device_last_good_reading_timestamp_seconds", deviceLabels[address], *d.lastGoodS);
        }
    }
    Family(out, "lornit_device_info", "gauge", "The device's identification and software version; always 1.");
    for (const auto& [address, d] : devices_) {
        // Printed once an identification or a version is known; the missing one prints as an empty
        // label.
        if (d.id || d.version) {
            Sample(out, "lornit_device_info",
                   deviceLabels[address] + ',' + Label("id", d.id.value_or("")) + ',' +
                       Label("version", d.version.value_or("")),
                   std::uint64_t{1});
        }
    }

    Family(out, "lornit_channel_count_total", "counter",
           "What the channel counted since the device's series began, 32-bit wraps included.");
    for (const auto& [address, d] : devices_) {
        if (d.totals) {
            for (std::size_t c = 0; c < kChannels; ++c) {
                Sample(out, "lornit_channel_count_total", d.channelLabels[c], (*d.totals)[c]);
            }
        }
    }
    Family(out, "lornit_channel_glitches_total", "counter",
           "Counts read once and dropped as misreads, since this run of lornit-read started.");
    for (const auto& [address, d] : devices_) {
        if (d.labelled) {
            for (std::size_t c = 0; c < kChannels; ++c) {
                Sample(out, "lornit_channel_glitches_total", d.channelLabels[c], d.glitches[c]);
            }
        }
    }
    Family(out, "lornit_channel_rate", "gauge",
           "Counts per second between the device's last two good readings.");
    for (const auto& [address, d] : devices_) {
        for (std::size_t c = 0; c < kChannels; ++c) {
            // A channel without a rate prints no sample, so a failed reading or a reset makes the
            // series vanish until the next rate.
            if (d.rates[c]) {
                Sample(out, "lornit_channel_rate", d.channelLabels[c], *d.rates[c]);
            }
        }
    }
    Family(out, "lornit_channel_break", "gauge", "1 while the channel's break lamp is on.");
    for (const auto& [address, d] : devices_) {
        if (d.breaks) {
            for (std::size_t c = 0; c < kChannels; ++c) {
                Sample(out, "lornit_channel_break", d.channelLabels[c], std::uint64_t{(*d.breaks)[c] ? 1u : 0u});
            }
        }
    }
    Family(out, "lornit_channel_short_circuit", "gauge", "1 while the channel's short circuit lamp is on.");
    for (const auto& [address, d] : devices_) {
        if (d.shorts) {
            for (std::size_t c = 0; c < kChannels; ++c) {
                Sample(out, "lornit_channel_short_circuit", d.channelLabels[c],
                       std::uint64_t{(*d.shorts)[c] ? 1u : 0u});
            }
        }
    }
    Family(out, "lornit_limit_switch", "gauge", "1 while the limit switch is active.");
    for (const auto& [address, d] : devices_) {
        if (d.limits) {
            for (std::size_t i = 0; i < kLimitSwitches; ++i) {
                Sample(out, "lornit_limit_switch",
                       deviceLabels[address] + ",switch=\"" + std::to_string(i + 1) + '"',
                       std::uint64_t{(*d.limits)[i] ? 1u : 0u});
            }
        }
    }

    Family(out, "lornit_requests_total", "counter",
           "Requests to the devices by outcome (ok, no_reply, too_long, checksum, complement, other).");
    // requests_ is keyed by name, so the outcomes print in name order.
    for (const auto& [outcome, n] : requests_) {
        Sample(out, "lornit_requests_total", lineLabel_ + ",outcome=\"" + outcome + '"', n);
    }
    Family(out, "lornit_request_retries_total", "counter", "Requests sent again after a failed attempt.");
    Sample(out, "lornit_request_retries_total", lineLabel_, retries_);
    Family(out, "lornit_port_open_failures_total", "counter", "Rounds whose port could not be opened.");
    Sample(out, "lornit_port_open_failures_total", lineLabel_, openFailures_);

    Family(out, "lornit_round_duration_seconds", "histogram", "How long a round over every device took.");
    // Bucket counts are summed as they go. Per-bucket counts 2, 3 and 0 print as 2, 5 and 5, and
    // +Inf uses rounds_, which also holds rounds over 60 s.
    std::uint64_t cumulative = 0;
    const std::vector<double>& bounds = RoundBuckets();
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        cumulative += roundBuckets_[i];
        std::string le;
        AppendNumber(le, bounds[i]);
        Sample(out, "lornit_round_duration_seconds_bucket", lineLabel_ + ",le=\"" + le + '"', cumulative);
    }
    Sample(out, "lornit_round_duration_seconds_bucket", lineLabel_ + ",le=\"+Inf\"", rounds_);
    Sample(out, "lornit_round_duration_seconds_sum", lineLabel_, roundSeconds_);
    Sample(out, "lornit_round_duration_seconds_count", lineLabel_, rounds_);

    // These families appear only after publisher() has been called at least once.
    if (publisher_) {
        Family(out, "lornit_mqtt_queued_messages", "gauge", "Messages waiting for the broker's acknowledgement.");
        Sample(out, "lornit_mqtt_queued_messages", lineLabel_, static_cast<std::uint64_t>(publisher_->queued));
        Family(out, "lornit_mqtt_dropped_messages_total", "counter",
               "Messages dropped because the queue was full while the broker was away.");
        Sample(out, "lornit_mqtt_dropped_messages_total", lineLabel_, publisher_->dropped);
        Family(out, "lornit_mqtt_connected", "gauge", "1 while connected to the broker.");
        Sample(out, "lornit_mqtt_connected", lineLabel_, std::uint64_t{publisher_->connected ? 1u : 0u});
    }
    // Likewise, these families appear only after central() has been called.
    if (central_) {
        Family(out, "lornit_central_waiting_rows", "gauge",
               "Quarter-hour rows the store has changed that the central database does not have yet.");
        Sample(out, "lornit_central_waiting_rows", lineLabel_, static_cast<std::uint64_t>(central_->waiting));
        Family(out, "lornit_central_oldest_waiting_seconds", "gauge",
               "Seconds since the oldest round not yet copied to the central database was committed.");
        Sample(out, "lornit_central_oldest_waiting_seconds", lineLabel_, central_->oldestSeconds);
        Family(out, "lornit_central_connected", "gauge", "1 while connected to the central database.");
        Sample(out, "lornit_central_connected", lineLabel_, std::uint64_t{central_->connected ? 1u : 0u});
    }
    return out;
}

// For example, line "north" gives "lornit_north.prom".
std::string MetricsFileName(const std::string& line) { return "lornit_" + line + ".prom"; }

bool WriteMetricsFile(const std::string& dir, const std::string& line, const std::string& text, std::string& error) {
    const std::string name = dir + "/" + MetricsFileName(line);
#ifndef Q_OS_UNIX
    // QSaveFile writes to a temporary file and replaces `name` only on commit, so a failed write
    // leaves the old file.
    QSaveFile file(QString::fromStdString(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), static_cast<qint64>(text.size())) !=
                                                 static_cast<qint64>(text.size()) ||
        !file.commit()) {
        error = "cannot write " + name + ": " + file.errorString().toStdString();
        return false;
    }
    return true;
#else
    // The collector reads *.prom only: the temporary name is skipped.
    const std::string temp = dir + "/." + MetricsFileName(line) + "." + std::to_string(::getpid()) + ".tmp";
    // O_NOFOLLOW refuses a symbolic link at the temporary path. O_TRUNC clears what an earlier
    // process with the same id left there.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = "cannot write " + name + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write interrupted by a signal is retried. A write that returns 0 is reported as
        // ENOSPC, since errno says nothing then.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = "cannot write " + name + ": " + std::strerror(n < 0 ? errno : ENOSPC);
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // No fsync: the file is written again after the next round, and after a
    // crash an old or empty file says no more than a missing one.
    if (::close(fd) != 0 || ::rename(temp.c_str(), name.c_str()) != 0) {
        error = "cannot write " + name + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
#endif
}

}  // namespace lornit::plant
