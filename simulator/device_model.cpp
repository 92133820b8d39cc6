#include "device_model.h"

#include "win1251.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace lornit::sim {

namespace {

constexpr std::uint8_t kRequestStart = 0x55;
constexpr std::size_t kHeader = 6;            // start, address, ~address, cmd, sub, N
constexpr std::size_t kMaxRequestData = 248;  // a request frame is at most 255 bytes
constexpr std::size_t kMaxReplyData = 96;

constexpr std::uint16_t kCountsBase = 0x0400;
constexpr std::uint16_t kLimitsBase = 0x0500;
constexpr std::uint16_t kByte0600 = 0x0600;
constexpr std::uint8_t kStatusBase = 0x22;

struct Decoded {
    std::uint8_t address = 0;
    std::uint8_t command = 0;
    std::uint8_t subCommand = 0;
    RequestKind kind = RequestKind::Other;
    std::optional<std::uint16_t> start;
    std::optional<std::uint8_t> count;
};

Decoded decode(const std::vector<std::uint8_t>& f) {
    Decoded d;
    d.address = f[1];
    d.command = f[3];
    d.subCommand = f[4];
    const std::size_t n = f[5];
    const std::uint8_t* data = f.data() + kHeader;
    if (d.command == 0x00 && d.subCommand == 0x00) {
        d.kind = RequestKind::DeviceId;
    } else if (d.command == 0x00 && d.subCommand == 0x01) {
        d.kind = RequestKind::SoftwareVersion;
    } else if (d.command == 0x0F && d.subCommand == 0x01 && n >= 3) {
        d.kind = RequestKind::ReadMemory;
        d.start = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
        d.count = data[2];
    } else if (d.command == 0x0C && d.subCommand == 0x01 && n >= 2) {
        d.kind = RequestKind::ReadRegisters;
        d.start = data[0];
        d.count = data[1];
    }
    return d;
}

std::string fromUtf8(const char* utf8) { return encodeWin1251(utf8).value_or(std::string()); }

}  // namespace

std::uint8_t DeviceState::memoryAt(std::uint16_t a) const {
    if (a >= kCountsBase && a < kCountsBase + 64) {
        const unsigned offset = a - kCountsBase;
        const std::uint32_t value = counts[offset / 4];
        return static_cast<std::uint8_t>(value >> (8 * (3 - offset % 4)));
    }
    if (a >= kLimitsBase && a < kLimitsBase + 4) {
        return limitSwitches[a - kLimitsBase];
    }
    if (a == kByte0600) {
        return byte0600;
    }
    return 0;
}

std::uint8_t DeviceState::registerAt(std::uint8_t number) const {
    if (number >= kStatusBase && number < kStatusBase + 4) {
        return status[number - kStatusBase];
    }
    return 0;
}

std::string defaultIdText() { return fromUtf8("ЛОРНИТ-16 зав. № 0042"); }
std::string defaultVersionText() { return fromUtf8("ПО вер. 2.07"); }

// ---------------------------------------------------------------------------

std::vector<std::vector<std::uint8_t>> RequestParser::push(const std::uint8_t* data, std::size_t count) {
    std::vector<std::vector<std::uint8_t>> frames;
    buf_.insert(buf_.end(), data, data + count);
    std::size_t pos = 0;
    while (true) {
        while (pos < buf_.size() && buf_[pos] != kRequestStart) {
            ++pos;
        }
        if (buf_.size() - pos < kHeader) {
            break;
        }
        const std::uint8_t* f = buf_.data() + pos;
        const std::size_t n = f[5];
        if (static_cast<std::uint8_t>(~f[2]) != f[1] || n > kMaxRequestData) {
            // Not a frame start after all: look for the next 0x55.
            ++rejected_;
            ++pos;
            continue;
        }
        const std::size_t length = n + kHeader + 1;
        if (buf_.size() - pos < length) {
            break;
        }
        if (checksum(f, length - 1) == f[length - 1]) {
            frames.emplace_back(f, f + length);
        } else {
            ++rejected_;
        }
        pos += length;
    }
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
    if (!entry.forThisDevice || d.kind == RequestKind::Other) {
        return std::nullopt;
    }

    const Fault fault = plan_.next(d.kind, d.start);
    if (fault.silent) {
        return std::nullopt;
    }

    std::vector<std::uint8_t> data;
    switch (d.kind) {
        case RequestKind::DeviceId:
        case RequestKind::SoftwareVersion: {
            const std::string& text = d.kind == RequestKind::DeviceId ? state_.idText : state_.versionText;
            data.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(text.size(), kMaxReplyData)));
            if (fault.dataCount) {
                data.resize(static_cast<std::size_t>(std::clamp(*fault.dataCount, 0, 255)));
            }
            break;
        }
        case RequestKind::ReadMemory:
        case RequestKind::ReadRegisters: {
            const int n = fault.dataCount.value_or(std::min<int>(*d.count, kMaxReplyData));
            for (int i = 0; i < std::clamp(n, 0, 255); ++i) {
                data.push_back(d.kind == RequestKind::ReadMemory
                                   ? state_.memoryAt(static_cast<std::uint16_t>(*d.start + i))
                                   : state_.registerAt(static_cast<std::uint8_t>(*d.start + i)));
            }
            break;
        }
        case RequestKind::Any:
        case RequestKind::Other:
            return std::nullopt;
    }

    Transmission tx = buildReply(d.address, d.command, d.subCommand, data, fault);
    if (tx.bytes.empty()) {
        return std::nullopt;
    }
    entry.answered = true;
    return tx;
}

std::vector<LoggedRequest> DeviceModel::requests() const {
    std::lock_guard lock(mutex_);
    return {log_.begin(), log_.end()};
}

std::vector<LoggedRequest> DeviceModel::takeRequests() {
    std::lock_guard lock(mutex_);
    std::vector<LoggedRequest> out(std::make_move_iterator(log_.begin()), std::make_move_iterator(log_.end()));
    log_.clear();
    return out;
}

int DeviceModel::requestCount(Match match) const {
    std::lock_guard lock(mutex_);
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
