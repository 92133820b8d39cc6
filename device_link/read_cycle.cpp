#include "device_link/read_cycle.h"

#include "device_link/protocol.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace lornit {

namespace {

// What the blocks hold, as the cycle reports it.
static_assert(protocol::kCounts.bytes == 4 * kChannels);
static_assert(protocol::kStatus.bytes * 8 == 2 * kChannels);
static_assert(protocol::kLimitSwitches.bytes == kLimitSwitches);

// A short reply leaves the tail of what the last request delivered in the
// buffer; clearing its head before the next request makes the bytes a reply
// did not deliver read as zero.
constexpr std::size_t kClearedBytes = 16;

void ClearHead(TReplyData& buffer) { std::fill_n(buffer.begin(), kClearedBytes, std::uint8_t{0}); }

// Runs one request between the sink's boundary marks.
template <class Call>
std::int32_t Framed(Tmod07& link, Request request, std::uint8_t address, ReadingSink& sink,
                    Call&& call) {
    sink.requestStarted(request, address);
    call(address);
    sink.requestEnded(request, link.ErrorCode);
    return link.ErrorCode;
}

// A data request that succeeded: how much of the block its reply carried
// (the link leaves the reply frame in RxFrame).
std::int32_t Delivered(const Tmod07& link, Request request, int asked, ReadingSink& sink) {
    if (link.ErrorCode == kErrOk) {
        sink.replyLength(request, link.RxFrame[protocol::kLengthAt], asked);
    }
    return link.ErrorCode;
}

void ReportCounts(const TReplyData& block, ReadingSink& sink) {
    std::array<std::uint32_t, kChannels> values{};
    for (int c = 0; c < kChannels; ++c) {
        values[static_cast<std::size_t>(c)] = DecodeCount(block, c);
    }
    sink.counts(values);
}

void ReportChannelLamps(const TReplyData& status, ReadingSink& sink) {
    // Bit k of each byte in turn: break 1-8, break 9-16, short 1-8, short
    // 9-16, so the lamps change in the order 1, 9, 17, 25, 2, 10, ...
    for (int k = 0; k < 8; ++k) {
        const unsigned mask = 1U << k;
        sink.lamp(k + 1, (status[0] & mask) != 0);
        sink.lamp(k + 9, (status[1] & mask) != 0);
        sink.lamp(kFirstShortLamp + k, (status[2] & mask) != 0);
        sink.lamp(kFirstShortLamp + 8 + k, (status[3] & mask) != 0);
    }
}

void ReportLimitSwitches(const TReplyData& block, ReadingSink& sink) {
    // Any non-zero byte means the switch is active, not only 1.
    for (int i = 0; i < kLimitSwitches; ++i) {
        sink.lamp(kFirstLimitLamp + i, block[static_cast<std::size_t>(i)] != 0);
    }
}

}  // namespace

const char* RequestName(Request request) {
    // In the order of Request.
    static const std::array<std::string, 6> kNames = {
        protocol::kDeviceIdName,
        protocol::kSoftwareVersionName,
        protocol::RequestName(protocol::kCounts),
        protocol::RequestName(protocol::kSpare),
        protocol::RequestName(protocol::kStatus),
        protocol::RequestName(protocol::kLimitSwitches),
    };
    const auto i = static_cast<std::size_t>(request);
    return i < kNames.size() ? kNames[i].c_str() : "?";
}

std::uint32_t DecodeCount(const TReplyData& block, int channel) {
    std::array<std::uint8_t, 4> value{};
    std::copy_n(block.begin() + 4 * channel, 4, value.begin());
    SwapBytes32(value);  // now least significant byte first
    // Assembled by shifts, so the result does not depend on the host's
    // byte order.
    return static_cast<std::uint32_t>(value[0]) | static_cast<std::uint32_t>(value[1]) << 8 |
           static_cast<std::uint32_t>(value[2]) << 16 | static_cast<std::uint32_t>(value[3]) << 24;
}

QString DeviceText(const std::string& bytes) {
    return DecodeWin1251(std::string_view(bytes).substr(0, bytes.find('\0')));
}

std::int32_t RequestDeviceId(Tmod07& link, std::uint8_t address, ReadingSink& sink) {
    std::string text;
    const std::int32_t code = Framed(link, Request::DeviceId, address, sink,
                                     [&](std::uint8_t a) { link.ReadDeviceId(a, text); });
    sink.deviceId(DeviceText(text));
    return code;
}

std::int32_t RunReadRequests(Tmod07& link, CycleKind kind, const AddressSource& address,
                             ReadingSink& sink) {
    // The cycle's working buffer: every request delivers into it from its
    // first byte, so it has room for the largest reply.
    TReplyData buffer{};
    const bool single = kind == CycleKind::Single;

    if (single) {
        // Neither text request is tested: a failure leaves an empty text and
        // the cycle goes on.
        RequestDeviceId(link, address(), sink);
        std::string text;
        Framed(link, Request::SoftwareVersion, address(), sink,
               [&](std::uint8_t a) { link.ReadSoftwareVersion(a, text); });
        sink.softwareVersion(DeviceText(text));
    }

    if (Framed(link, Request::Counts, address(), sink, [&](std::uint8_t a) {
            link.ReadMemory(a, protocol::kCounts.start, buffer, protocol::kCounts.bytes);
        }) != kErrOk ||
        Delivered(link, Request::Counts, protocol::kCounts.bytes, sink) != kErrOk) {
        return link.ErrorCode;
    }
    ReportCounts(buffer, sink);

    ClearHead(buffer);
    if (!single) {
        // Asked for in every continuous cycle; neither its data nor its
        // result are used, and the next request overwrites ErrorCode.
        TReplyData scratch{};
        Framed(link, Request::Spare, address(), sink, [&](std::uint8_t a) {
            link.ReadMemory(a, protocol::kSpare.start, scratch, protocol::kSpare.bytes);
        });
        Delivered(link, Request::Spare, protocol::kSpare.bytes, sink);
    }
    if (Framed(link, Request::Status, address(), sink, [&](std::uint8_t a) {
            link.ReadRegisters(a, protocol::kStatus.first, buffer, protocol::kStatus.bytes);
        }) != kErrOk ||
        Delivered(link, Request::Status, protocol::kStatus.bytes, sink) != kErrOk) {
        return link.ErrorCode;
    }
    ReportChannelLamps(buffer, sink);

    ClearHead(buffer);
    if (Framed(link, Request::LimitSwitches, address(), sink, [&](std::uint8_t a) {
            link.ReadMemory(a, protocol::kLimitSwitches.start, buffer, protocol::kLimitSwitches.bytes);
        }) != kErrOk ||
        Delivered(link, Request::LimitSwitches, protocol::kLimitSwitches.bytes, sink) != kErrOk) {
        return link.ErrorCode;
    }
    ReportLimitSwitches(buffer, sink);
    return link.ErrorCode;
}

void ReadingCollector::requestEnded(Request request, std::int32_t code) {
    if (request == Request::DeviceId) {
        reading.idRead = code == kErrOk;
    } else if (request == Request::SoftwareVersion) {
        reading.versionRead = code == kErrOk;
    }
}

void ReadingCollector::counts(const std::array<std::uint32_t, kChannels>& values) {
    reading.counts = values;
    reading.countsRead = true;
}

void ReadingCollector::replyLength(Request request, int delivered, int asked) {
    const bool cut = delivered < asked;
    const bool over = delivered > asked;
    if (request == Request::Counts) {
        reading.countsShort = cut;
        reading.countsLong = over;
    } else if (request == Request::Status) {
        reading.statusShort = cut;
        reading.statusLong = over;
    } else if (request == Request::LimitSwitches) {
        reading.limitsShort = cut;
        reading.limitsLong = over;
    }
}

std::int32_t ReadingResult(const Reading& reading) {
    if (reading.result != kErrOk || reading.whole()) {
        return reading.result;
    }
    return reading.countsShort || reading.statusShort || reading.limitsShort ? kErrShortReply : kErrLongReply;
}

void ReadingCollector::lamp(int number, bool on) {
    if (number < kFirstShortLamp) {
        reading.breaks[static_cast<std::size_t>(number - 1)] = on;
        reading.statusRead = true;
    } else if (number < kFirstLimitLamp) {
        reading.shorts[static_cast<std::size_t>(number - kFirstShortLamp)] = on;
        reading.statusRead = true;
    } else {
        reading.limits[static_cast<std::size_t>(number - kFirstLimitLamp)] = on;
        reading.limitsRead = true;
    }
}

}  // namespace lornit
