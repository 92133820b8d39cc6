#include "device_model.h"

#include "protocol.h"
#include "win1251.h"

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

std::string fromUtf8(const char* utf8) { return encodeWin1251(utf8).value_or(std::string()); }

}  // namespace

static_assert(protocol::kCounts.bytes == 4 * std::tuple_size_v<decltype(DeviceState::counts)>);
static_assert(protocol::kLimitSwitches.bytes == std::tuple_size_v<decltype(DeviceState::limitSwitches)>);
static_assert(protocol::kSpare.bytes == 1);
static_assert(protocol::kStatus.bytes == std::tuple_size_v<decltype(DeviceState::status)>);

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
    buf_.insert(buf_.end(), data, data + count);
    std::size_t pos = 0;
    while (true) {
        while (pos < buf_.size() && buf_[pos] != protocol::kRequestStart) {
            ++pos;
        }
        if (buf_.size() - pos < kHeader) {
            break;
        }
        const std::uint8_t* f = buf_.data() + pos;
        const int n = f[protocol::kLengthAt];
        if (protocol::Complement(f[protocol::kComplementAt]) != f[protocol::kAddressAt] ||
            n > protocol::kMaxRequestData) {
            // Not a frame start after all: look for the next start byte.
            ++rejected_;
            ++pos;
            continue;
        }
        const auto length = static_cast<std::size_t>(protocol::FrameLength(n));
        if (buf_.size() - pos < length) {
            break;
        }
        if (protocol::Checksum(f, length - 1) == f[length - 1]) {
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
