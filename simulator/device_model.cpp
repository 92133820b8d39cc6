/*
 * Simulates one device on the line. RequestParser cuts valid frames out of the byte stream, and
 * receive hands each one to answer. answer logs the frame, applies scripted counts-request events
 * and the planned faults, then builds the reply from DeviceState's memory and register images.
 * Counts reads drive countsRequest, which runs the events and the per-request counting, and
 * settleWholeReply, which moves counted increments into the truth record only after a reply showed
 * the full counts. Public methods take mutex_, and the private helpers expect it already held.
 */
#include "simulator/device_model.h"

#include "device_link/protocol.h"
#include "simulator/win1251.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

namespace lornit::sim {

namespace {

constexpr std::size_t kHeader = protocol::kHeaderBytes;
constexpr std::size_t kMaxReplyData = protocol::kMaxReplyData;

constexpr bool IsCommand(const protocol::Command& c, std::uint8_t code, std::uint8_t sub) {
    return c.code == code && c.sub == sub;
}

// Whether `address` lies in `block`.
constexpr bool Within(protocol::MemoryBlock block, std::uint16_t address) {
    return address >= block.start && address < block.start + block.bytes;
}

// start and count are filled only for memory and register reads, and answer dereferences them only
// for those kinds.
struct Decoded {
    std::uint8_t address = 0;
    std::uint8_t command = 0;
    std::uint8_t subCommand = 0;
    RequestKind kind = RequestKind::Other;
    std::optional<std::uint16_t> start;
    std::optional<std::uint8_t> count;
};

// Expects a whole frame from RequestParser, so the header bytes exist. A read with too few data
// bytes stays Other and goes unanswered. The memory start address is big-endian: data bytes
// 0x01,0x20 give 0x0120.
Decoded decode(const std::vector<std::uint8_t>& f) {
    Decoded d;
    d.address = f[protocol::kAddressAt];
    d.command = f[protocol::kCommandAt];
    d.subCommand = f[protocol::kSubCommandAt];
    const int n = f[protocol::kLengthAt];
    const std::uint8_t* data = f.data() + protocol::kDataAt;
    if (IsCommand(protocol::kReadDeviceId, d.command, d.subCommand)) {
        d.kind = RequestKind::DeviceId;
    } else if (IsCommand(protocol::kReadSoftwareVersion, d.command, d.subCommand)) {
        d.kind = RequestKind::SoftwareVersion;
    } else if (IsCommand(protocol::kReadMemory, d.command, d.subCommand) && n >= protocol::kReadMemoryDataBytes) {
        d.kind = RequestKind::ReadMemory;
        d.start = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
        d.count = data[2];
    } else if (IsCommand(protocol::kReadRegisters, d.command, d.subCommand) && n >= protocol::kReadRegistersDataBytes) {
        d.kind = RequestKind::ReadRegisters;
        d.start = data[0];
        d.count = data[1];
    }
    return d;
}

// A text that cannot be encoded yields an empty string.
std::string fromUtf8(const char* utf8) { return encodeWin1251(utf8).value_or(std::string()); }

}  // namespace

// These tie the protocol's block sizes to DeviceState's arrays (four bytes per count), so memoryAt
// and registerAt index without further bounds checks.
static_assert(protocol::kCounts.bytes == 4 * std::tuple_size_v<decltype(DeviceState::counts)>);
static_assert(protocol::kLimitSwitches.bytes == std::tuple_size_v<decltype(DeviceState::limitSwitches)>);
static_assert(protocol::kSpare.bytes == 1);
static_assert(protocol::kStatus.bytes == std::tuple_size_v<decltype(DeviceState::status)>);

// Counts are served big-endian: offset 5 picks counts[1] and shifts it right by 16, giving its
// second-highest byte.
std::uint8_t DeviceState::memoryAt(std::uint16_t a) const {
    if (Within(protocol::kCounts, a)) {
        const unsigned offset = a - protocol::kCounts.start;
        const std::uint32_t value = counts[offset / 4];
        return static_cast<std::uint8_t>(value >> (8 * (3 - offset % 4)));
    }
    if (Within(protocol::kLimitSwitches, a)) {
        return limitSwitches[a - protocol::kLimitSwitches.start];
    }
    if (Within(protocol::kSpare, a)) {
        return byte0600;
    }
    return 0;
}

std::uint8_t DeviceState::registerAt(std::uint8_t number) const {
    const protocol::RegisterBlock block = protocol::kStatus;
    if (number >= block.first && number < block.first + block.bytes) {
        return status[number - block.first];
    }
    return 0;
}

std::string defaultIdText() { return fromUtf8("ЛОРНИТ-16 зав. № 0042"); }
std::string defaultVersionText() { return fromUtf8("ПО вер. 2.07"); }

// ---------------------------------------------------------------------------

std::vector<std::vector<std::uint8_t>> RequestParser::push(const std::uint8_t* data, std::size_t count) {
    std::vector<std::vector<std::uint8_t>> frames;
    // Bytes are kept between calls, so a frame split across several reads completes on a later
    // push.
    buf_.insert(buf_.end(), data, data + count);
    std::size_t pos = 0;
    while (true) {
        while (pos < buf_.size() && buf_[pos] != protocol::kRequestStart) {
            ++pos;
        }
        // Too few bytes for a header: wait for more, keeping them from the start byte on.
        if (buf_.size() - pos < kHeader) {
            break;
        }
        const std::uint8_t* f = buf_.data() + pos;
        const int n = f[protocol::kLengthAt];
        if (protocol::Complement(f[protocol::kComplementAt]) != f[protocol::kAddressAt] ||
            n > protocol::kMaxRequestData) {
            // Not a frame start after all: look for the next start byte.
            ++rejected_;
            // Advancing a single byte, not a frame, keeps a real frame that begins inside the
            // rejected bytes.
            ++pos;
            continue;
        }
        const auto length = static_cast<std::size_t>(protocol::FrameLength(n));
        if (buf_.size() - pos < length) {
            break;
        }
        // The checksum covers every byte but the last. A bad frame is skipped whole, by its
        // declared length.
        if (protocol::Checksum(f, length - 1) == f[length - 1]) {
            frames.emplace_back(f, f + length);
        } else {
            ++rejected_;
        }
        pos += length;
    }
    // What is left is empty or the start of a candidate frame still arriving.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
    return frames;
}

// ---------------------------------------------------------------------------

DeviceModel::DeviceModel() {
    state_.idText = defaultIdText();
    state_.versionText = defaultVersionText();
}

DeviceState DeviceModel::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void DeviceModel::setState(DeviceState state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
}

void DeviceModel::update(const std::function<void(DeviceState&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_);
}

void DeviceModel::setFault(Match match, Fault fault) {
    std::lock_guard lock(mutex_);
    plan_.add(match, std::move(fault));
}

void DeviceModel::setFaultAt(Match match, int attempt, Fault fault) {
    std::lock_guard lock(mutex_);
    plan_.add(match, std::move(fault), attempt, attempt);
}

void DeviceModel::setFaultFrom(Match match, int firstAttempt, Fault fault) {
    std::lock_guard lock(mutex_);
    plan_.add(match, std::move(fault), firstAttempt);
}

// Adds a silent fault for attempts 1 to attempt-1: attempt 3 silences the first two, while 1 or
// less adds nothing.
void DeviceModel::answerFrom(Match match, int attempt) {
    std::lock_guard lock(mutex_);
    if (attempt > 1) {
        plan_.add(match, faults::silent(), 1, attempt - 1);
    }
}

void DeviceModel::clearFaults() {
    std::lock_guard lock(mutex_);
    plan_.clear();
}

std::vector<DeviceModel::Answer> DeviceModel::receive(const std::uint8_t* data, std::size_t count) {
    std::lock_guard lock(mutex_);
    std::vector<Answer> out;
    for (const auto& frame : parser_.push(data, count)) {
        // One Answer per valid frame, in order, with the frame's own length for its wire time.
        out.push_back({frame.size(), answer(frame)});
    }
    return out;
}

void DeviceModel::lineIdle() {
    std::lock_guard lock(mutex_);
    parser_.reset();
}

std::optional<Transmission> DeviceModel::answer(const std::vector<std::uint8_t>& frame) {
    const Decoded d = decode(frame);
    // The log is bounded: the oldest entry goes once kLogLimit is reached.
    if (log_.size() >= kLogLimit) {
        log_.pop_front();
    }
    LoggedRequest& entry = log_.emplace_back();
    entry.at = std::chrono::steady_clock::now();
    entry.frame = frame;
    entry.address = d.address;
    entry.kind = d.kind;
    entry.start = d.start;
    entry.count = d.count;
    entry.forThisDevice = d.address == state_.address;
    // Frames for other addresses and unknown commands are still logged, but they touch no counter,
    // event or fault.
    if (!entry.forThisDevice || d.kind == RequestKind::Other) {
        return std::nullopt;
    }

    // Only a memory read starting exactly at the counts block counts as a counts request; a read
    // starting inside the block does not.
    const bool countsRead = d.kind == RequestKind::ReadMemory && d.start == protocol::kCounts.start;
    const std::vector<const CountsEvent*> shaping =
        countsRead ? countsRequest(++countsRequests_) : std::vector<const CountsEvent*>{};
    const Fault planned = plan_.next(d.kind, d.start);
    Fault fault = planned;
    int* silence = d.kind == RequestKind::DeviceId          ? &idSilence_
                   : d.kind == RequestKind::SoftwareVersion ? &versionSilence_
                                                            : nullptr;
    // Gone takes precedence and leaves the NoId counters untouched while it lasts: with goneFor_ 2
    // and idSilence_ 1, the next identification request after those two is still silent.
    if (goneFor_ > 0) {
        --goneFor_;
        fault.silent = true;
    } else if (silence != nullptr && *silence > 0) {
        --*silence;
        fault.silent = true;
    }
    if (fault.silent) {
        return std::nullopt;
    }
    // The counts this reply shows: a glitch changes them for this reply only.
    std::optional<DeviceState> glitched;
    for (const CountsEvent* e : shaping) {
        if (e->kind == CountsEvent::Kind::ShortReply) {
            fault.dataCount = e->bytes;
        } else if (e->kind == CountsEvent::Kind::Glitch) {
            // The copy is made only when needed; several glitches at one request apply one after
            // another to it.
            if (!glitched) {
                glitched = state_;
            }
            glitched->counts = Glitched(glitched->counts, *e);
        }
    }
    const DeviceState& shown = glitched ? *glitched : state_;

    std::vector<std::uint8_t> data;
    switch (d.kind) {
        case RequestKind::DeviceId:
        case RequestKind::SoftwareVersion: {
            const std::string& text = d.kind == RequestKind::DeviceId ? state_.idText : state_.versionText;
            data.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(text.size(), kMaxReplyData)));
            if (fault.dataCount) {
                // resize pads with zero bytes when the forced count exceeds the text.
                data.resize(static_cast<std::size_t>(std::clamp(*fault.dataCount, 0, 255)));
            }
            break;
        }
        case RequestKind::ReadMemory:
        case RequestKind::ReadRegisters: {
            // The byte count asked for is capped at kMaxReplyData unless a fault or short-reply
            // event sets it; the start plus i wraps in the address type.
            const int n = fault.dataCount.value_or(std::min<int>(*d.count, kMaxReplyData));
            for (int i = 0; i < std::clamp(n, 0, 255); ++i) {
                data.push_back(d.kind == RequestKind::ReadMemory
                                   ? shown.memoryAt(static_cast<std::uint16_t>(*d.start + i))
                                   : shown.registerAt(static_cast<std::uint8_t>(*d.start + i)));
            }
            break;
        }
        // Other has already returned above, and decode yields only the kinds handled here
        // otherwise.
        case RequestKind::Any:
        case RequestKind::Other:
            return std::nullopt;
    }

    Transmission tx = buildReply(d.address, d.command, d.subCommand, data, fault);
    // A fault that leaves no bytes to send counts as silence, so answered stays false.
    if (tx.bytes.empty()) {
        return std::nullopt;
    }
    entry.answered = true;
    Fault onlyLate = planned;
    onlyLate.latencyMs = 0;
    // A reply counts as whole only with no shaping event, a planned fault that differs from the
    // default in latency alone, and a read covering the full counts block.
    if (countsRead && shaping.empty() && onlyLate == Fault{} && *d.count >= protocol::kCounts.bytes) {
        settleWholeReply();
    }
    return tx;
}

// Events matching n are applied in the order setEvents sorted them.
std::vector<const CountsEvent*> DeviceModel::countsRequest(int n) {
    std::vector<const CountsEvent*> shaping;
    for (const CountsEvent& e : events_) {
        if (e.request != n) {
            continue;
        }
        switch (e.kind) {
            case CountsEvent::Kind::Replace: {
                // Closes the current device's record with its texts and starts a new one at n.
                // Covered channels start at value and the rest at 0, and the new device's increase
                // waits for its own first whole reply.
                DeviceTruth& gone = truth_.back();
                gone.idText = state_.idText;
                gone.versionText = state_.versionText;
                truth_.emplace_back().firstRequest = n;
                state_.idText = e.idText;
                state_.versionText = e.versionText;
                for (std::size_t c = 0; c < state_.counts.size(); ++c) {
                    state_.counts[c] = e.covers(c) ? e.value : 0;
                }
                unsettled_ = {};
                wholeSeen_ = false;
                break;
            }
            case CountsEvent::Kind::Reset: {
                DeviceTruth& t = truth_.back();
                ResetTruth& r = t.resets.emplace_back();
                r.request = n;
                r.counts = state_.counts;
                // Unread counting is added only after a whole reply; before that it was never part
                // of any reader's rise.
                if (wholeSeen_) {
                    // Counted since the last reply that showed it: in the
                    // truth, out of every reader's sight.
                    r.unread = unsettled_;
                    for (std::size_t c = 0; c < unsettled_.size(); ++c) {
                        t.increase[c] += unsettled_[c];
                        t.segments.back()[c] += unsettled_[c];
                    }
                }
                t.segments.emplace_back();
                unsettled_ = {};
                state_.counts = {};
                break;
            }
            case CountsEvent::Kind::NoId:
                idSilence_ = e.times;
                versionSilence_ = e.times;
                break;
            // answer checks goneFor_ right after this, so the current request is the first of the
            // `times` left unanswered.
            case CountsEvent::Kind::Gone: goneFor_ = e.times; break;
            case CountsEvent::Kind::ShortReply:
            case CountsEvent::Kind::Glitch: shaping.push_back(&e); break;
        }
    }
    truth_.back().lastRequest = n;
    // Step counting comes after the events, so with a step of 1 and a Reset at this request, the
    // reply already shows 1.
    if (step_) {
        countLocked(*step_);
    }
    return shaping;
}

void DeviceModel::countLocked(const Counts& increments) {
    for (std::size_t c = 0; c < increments.size(); ++c) {
        // unsettled_ holds 64-bit values, so it keeps the real amount even when the 32-bit count
        // wraps.
        state_.counts[c] += increments[c];  // wraps like the device's counter
        unsettled_[c] += increments[c];
    }
}

// The first whole reply only sets the baseline: counting 10 before it and 5 before the next raises
// increase by 5.
void DeviceModel::settleWholeReply() {
    DeviceTruth& t = truth_.back();
    ++t.wholeReplies;
    t.lastShown = state_.counts;
    if (wholeSeen_) {
        for (std::size_t c = 0; c < unsettled_.size(); ++c) {
            t.increase[c] += unsettled_[c];
            t.segments.back()[c] += unsettled_[c];
        }
    }
    // What was counted before the first whole reply is no reader's rise.
    wholeSeen_ = true;
    unsettled_ = {};
}

void DeviceModel::count(const Counts& increments) {
    std::lock_guard lock(mutex_);
    countLocked(increments);
}

void DeviceModel::countPerRequest(const Counts& step) {
    std::lock_guard lock(mutex_);
    step_ = step;
}

void DeviceModel::setEvents(std::vector<CountsEvent> events) {
    // At one request a swap comes first, then a reset of the new device.
    const auto rank = [](const CountsEvent& e) {
        return e.kind == CountsEvent::Kind::Replace ? 0 : e.kind == CountsEvent::Kind::Reset ? 1 : 2;
    };
    // A stable sort by request, then rank, keeps the given order among equal events.
    std::stable_sort(events.begin(), events.end(), [&](const CountsEvent& a, const CountsEvent& b) {
        return std::pair(a.request, rank(a)) < std::pair(b.request, rank(b));
    });
    std::lock_guard lock(mutex_);
    events_ = std::move(events);
    for (const CountsEvent& e : events_) {
        if (e.request == 0 && e.kind == CountsEvent::Kind::NoId) {
            // Before the next counts request: from now on.
            idSilence_ = e.times;
            versionSilence_ = e.times;
        }
    }
    // Makes numbers relative and replaces the earlier script: with 7 counts requests already seen,
    // request 1 becomes 8, the next one.
    for (CountsEvent& e : events_) {
        e.request += countsRequests_;
    }
}

std::vector<DeviceTruth> DeviceModel::truth() const {
    std::lock_guard lock(mutex_);
    std::vector<DeviceTruth> out = truth_;
    // The current device's texts are written into its record only on Replace, so they are filled
    // in here from the live state.
    out.back().idText = state_.idText;
    out.back().versionText = state_.versionText;
    return out;
}

std::vector<LoggedRequest> DeviceModel::requests() const {
    std::lock_guard lock(mutex_);
    return {log_.begin(), log_.end()};
}

std::vector<LoggedRequest> DeviceModel::takeRequests() {
    std::lock_guard lock(mutex_);
    // Moving the entries and clearing under one lock means no request is lost between the read and
    // the clear.
    std::vector<LoggedRequest> out(std::make_move_iterator(log_.begin()), std::make_move_iterator(log_.end()));
    log_.clear();
    return out;
}

int DeviceModel::requestCount(Match match) const {
    std::lock_guard lock(mutex_);
    // Only entries for this device and still within the kept log are counted.
    return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const LoggedRequest& r) {
        return r.forThisDevice && match.matches(r.kind, r.start);
    }));
}

void DeviceModel::clearRequests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

std::size_t DeviceModel::rejectedFrames() const {
    std::lock_guard lock(mutex_);
    return parser_.rejected();
}

}  // namespace lornit::sim
