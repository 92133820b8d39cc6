#include "device_link/Umod07.h"

#include "device_link/qt_serial_line.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

Tmod07* Mod07 = nullptr;

void Umod07Initialize() {
    if (Mod07 == nullptr) {
        Mod07 = new Tmod07();
        Mod07->Init();
    }
}

void Umod07Finalize() {
    delete Mod07;
    Mod07 = nullptr;
}

namespace protocol = lornit::protocol;

namespace {

std::uint8_t frameChecksum(const TFrameBuffer& frame, int length) {
    return protocol::Checksum(frame.data(), static_cast<std::size_t>(length));
}

}  // namespace

Tmod07::Tmod07() : Tmod07(std::make_unique<lornit::QtSerialLine>()) {}

Tmod07::Tmod07(std::unique_ptr<lornit::SerialLine> line) : Line(std::move(line)) {}

Tmod07::~Tmod07() { ClosePort(); }

void Tmod07::Init() {
    ErrorCode = kErrOk;
    PortOpen = 0;
    PortNumber = 0;
    BaudRate = 0;
    ReplyTimeout = 80;
    RetryDelay = 200;
    RetryCount = 5;
}

// ---------------------------------------------------------------------------
// Port

void Tmod07::SetPortMap(TPortMap map) { portMap_ = std::move(map); }

std::string Tmod07::ResolvePortName(std::uint8_t number) const {
    if (number == 0) {
        return {};
    }
    if (const auto it = portMap_.find(number); it != portMap_.end()) {
        return it->second;
    }
#ifdef _WIN32
    return "COM" + std::to_string(number);
#else
    return "/dev/ttyS" + std::to_string(number - 1);
#endif
}

void Tmod07::OpenPort(std::uint8_t number, std::int32_t baud) {
    if (PortOpen != 0) {
        if (BaudRate == baud && PortNumber == number) {
            // Same port, same speed: keep using it as it is, no purge.
            ErrorCode = kErrOk;
            return;
        }
        ClosePort();
    }
    const std::string name = ResolvePortName(number);
    if (name.empty() || !Line->open(name, baud)) {
        openFailure_ = name.empty() ? lornit::OpenFailure::NoSuchDevice : Line->lastOpenFailure();
        if (openFailure_ == lornit::OpenFailure::None) {
            openFailure_ = lornit::OpenFailure::Other;
        }
        ErrorCode = kErrPortOpen;
        PortOpen = 0;
        return;
    }
    openFailure_ = lornit::OpenFailure::None;
    BaudRate = baud;
    PortNumber = number;
    ErrorCode = kErrOk;
    PortOpen = -1;
    Line->purge();
}

lornit::OpenFailure Tmod07::OpenFailureReason() const { return openFailure_; }

void Tmod07::ClosePort() {
    if (PortOpen != 0) {
        Line->close();
    }
    PortOpen = 0;
}

void Tmod07::SendFrame(const TFrameBuffer& frame, std::uint8_t count) {
    // Purge before the write: whatever arrived since the last exchange (a late
    // reply to an earlier attempt) must not be taken for this one's reply.
    Line->purge();
    Line->write(frame.data(), count);
}

// ---------------------------------------------------------------------------
// Frame exchange

int Tmod07::ByteBudgetMs() const {
    return static_cast<int>(ReplyTimeout / 10 + 1) * kPollMs;
}

void Tmod07::Transact(std::uint8_t address) {
    Attempts = 0;
    const int n = TxFrame[protocol::kLengthAt];
    if (n > protocol::kMaxRequestData) {
        // Such a frame cannot be described to the write; nothing goes out.
        ErrorCode = kErrNoReply;
        return;
    }
    TxFrame[protocol::kStartAt] = protocol::kRequestStart;
    TxFrame[protocol::kAddressAt] = address;
    TxFrame[protocol::kComplementAt] = protocol::Complement(address);
    const int beforeChecksum = protocol::kHeaderBytes + n;
    TxFrame[static_cast<std::size_t>(beforeChecksum)] = frameChecksum(TxFrame, beforeChecksum);
    const auto count = static_cast<std::uint8_t>(protocol::FrameLength(n));

    const std::uint32_t attempts = std::max<std::uint32_t>(RetryCount, 1);
    // The attempts share one listening allowance, so that a line that keeps
    // talking nonsense ends the request in about the time of one slow reply
    // instead of holding every attempt as long.
    double allowance = ReceiveAllowanceMs();
    for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
        SendFrame(TxFrame, count);
        Attempts = attempt;
        const double started = Line->nowMs();
        ReceiveWithin(allowance);
        if (ErrorCode == kErrOk) {
            return;
        }
        allowance -= Line->nowMs() - started;
        if (allowance <= 0) {
            return;
        }
        if (attempt < attempts) {
            // Whatever arrives during the pause is purged before the retry.
            // A reply arriving after it would be taken by the retry, which
            // asks the same; but then the retry's own reply would come after
            // the request has ended. So the pause is at least one budget.
            Line->pause(std::max(RetryDelay, ByteBudgetMs()));
        } else {
            // The reply may still be on its way, and the frame check cannot
            // tell it from the reply to whatever is sent next (it does not
            // compare the header with the request): the line is left to
            // fall quiet first. That wait is paid from the allowance, so a
            // babbling line still cannot hold the request any longer.
            DiscardLateBytes(allowance);
        }
    }
}

int Tmod07::ReceiveAllowanceMs() const {
    const std::int64_t attempts = std::max<std::uint32_t>(RetryCount, 1);
    const std::int64_t baud = BaudRate > 0 ? BaudRate : 9600;
    const std::int64_t wireMs = (2 * protocol::kMaxReplyFrame * 10 * 1000 + baud - 1) / baud;
    const std::int64_t ms = (attempts + kSlowReplyBudgets) * ByteBudgetMs() + wireMs;
    return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

void Tmod07::ReceiveFrame() { ReceiveWithin(ReceiveAllowanceMs()); }

void Tmod07::ReceiveWithin(double allowanceMs) {
    const int budget = ByteBudgetMs();
    const double deadline = Line->nowMs() + allowanceMs;
    int pos = 0;
    int total = protocol::FrameLength(0);
    int skipped = 0;
    while (pos < total) {
        // Each byte keeps its own budget, cut short only where the overall
        // deadline comes first.
        const double left = deadline - Line->nowMs();
        if (left <= 0) {
            ErrorCode = kErrNoReply;
            return;
        }
        const int wait = left < budget ? static_cast<int>(std::ceil(left)) : budget;
        std::uint8_t byte = 0;
        if (!Line->readByte(byte, wait)) {
            ErrorCode = kErrNoReply;
            return;
        }
        RxFrame[static_cast<std::size_t>(pos)] = byte;
        if (pos == static_cast<int>(protocol::kLengthAt)) {
            if (byte > protocol::kMaxReplyData) {
                ErrorCode = kErrTooLong;
                return;
            }
            total = protocol::FrameLength(byte);
        }
        if (pos == static_cast<int>(protocol::kComplementAt) &&
            protocol::Complement(RxFrame[protocol::kComplementAt]) != RxFrame[protocol::kAddressAt]) {
            ErrorCode = kErrComplement;
            return;
        }
        if (pos == static_cast<int>(protocol::kStartAt)) {
            if (byte == protocol::kReplyStart) {
                pos = 1;
            } else if (++skipped > kMaxSkippedBytes) {
                ErrorCode = kErrNoReply;
                return;
            }
        } else {
            ++pos;
        }
    }
    ErrorCode = RxFrame[static_cast<std::size_t>(total - 1)] == frameChecksum(RxFrame, total - 1)
                    ? kErrOk
                    : kErrChecksum;
}

void Tmod07::DiscardLateBytes(double mostMs) {
    const int budget = ByteBudgetMs();
    const double start = Line->nowMs();
    const double limit = start + mostMs;
    double until = std::min(start + budget, limit);
    while (true) {
        const double now = Line->nowMs();
        if (now >= until) {
            return;
        }
        std::uint8_t byte = 0;
        if (Line->readByte(byte, static_cast<int>(std::ceil(until - now)))) {
            // The rest of a late reply follows within a budget per byte.
            until = std::min(std::max(until, Line->nowMs() + budget), limit);
        } else if (const double left = until - Line->nowMs(); left >= 1) {
            // A read that gives up early has lost its port; wait the rest
            // out rather than asking the dead port again and again.
            Line->pause(static_cast<int>(left));
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Device requests

namespace {

// Positions 3 to 5 of a request: its command and how many data bytes follow.
void SetCommand(TFrameBuffer& frame, protocol::Command command, int dataBytes) {
    frame[protocol::kCommandAt] = command.code;
    frame[protocol::kSubCommandAt] = command.sub;
    frame[protocol::kLengthAt] = static_cast<std::uint8_t>(dataBytes);
}

}  // namespace

void Tmod07::ReadText(std::uint8_t address, protocol::Command command, std::string& text) {
    SetCommand(TxFrame, command, 0);
    Transact(address);
    text.clear();
    if (ErrorCode != kErrOk) {
        return;
    }
    // Every byte is one character, a 0 byte included.
    text.assign(reinterpret_cast<const char*>(&RxFrame[protocol::kDataAt]), RxFrame[protocol::kLengthAt]);
}

void Tmod07::ReadDeviceId(std::uint8_t address, std::string& text) {
    ReadText(address, protocol::kReadDeviceId, text);
}

void Tmod07::ReadSoftwareVersion(std::uint8_t address, std::string& text) {
    ReadText(address, protocol::kReadSoftwareVersion, text);
}

void Tmod07::CopyReplyData(TReplyData& dest) const {
    // ReceiveFrame accepts no reply longer than the destination's room.
    const std::size_t n = std::min<std::size_t>(RxFrame[protocol::kLengthAt], dest.size());
    std::copy_n(RxFrame.begin() + protocol::kDataAt, n, dest.begin());
}

void Tmod07::ReadMemory(std::uint8_t address, std::uint16_t start, TReplyData& dest,
                        std::uint8_t count) {
    SetCommand(TxFrame, protocol::kReadMemory, protocol::kReadMemoryDataBytes);
    TxFrame[protocol::kDataAt] = static_cast<std::uint8_t>(start >> 8);
    TxFrame[protocol::kDataAt + 1] = static_cast<std::uint8_t>(start & 0xFF);
    TxFrame[protocol::kDataAt + 2] = count;
    Transact(address);
    if (ErrorCode == kErrOk) {
        CopyReplyData(dest);
    }
}

void Tmod07::ReadRegisters(std::uint8_t address, std::uint8_t first, TReplyData& dest,
                           std::uint8_t count) {
    SetCommand(TxFrame, protocol::kReadRegisters, protocol::kReadRegistersDataBytes);
    TxFrame[protocol::kDataAt] = first;
    TxFrame[protocol::kDataAt + 1] = count;
    Transact(address);
    if (ErrorCode == kErrOk) {
        CopyReplyData(dest);
    }
}

// ---------------------------------------------------------------------------
// Module routines

void SwapBytes32(std::array<std::uint8_t, 4>& value) {
    std::swap(value[0], value[3]);
    std::swap(value[1], value[2]);
}

namespace {

// Windows-1251, bytes 0x80 to 0xBF; 0xC0 to 0xFF are U+0410 to U+044F.
// The one unassigned byte, 0x98, maps to its C1 control as Windows does.
constexpr char16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

}  // namespace

QString DecodeWin1251(std::string_view bytes) {
    QString out;
    out.reserve(static_cast<qsizetype>(bytes.size()));
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        char16_t u = b;
        if (b >= 0xC0) {
            u = static_cast<char16_t>(0x0410 + (b - 0xC0));
        } else if (b >= 0x80) {
            u = kCp1251High[b - 0x80];
        }
        out.append(QChar(u));
    }
    return out;
}

const char* ErrorCodeMeaning(std::int32_t code) {
    switch (code) {
        case kErrOk: return "success";
        case kErrNoReply: return "no reply byte in time";
        case kErrTooLong: return "reply data length above 96";
        case kErrChecksum: return "reply checksum mismatch";
        case kErrComplement: return "reply address complement mismatch";
        case kErrPortOpen: return "the COM port cannot be opened";
        case kErrShortReply: return "reply shorter than asked";
        case kErrLongReply: return "reply longer than asked";
        default: return "unknown error";
    }
}

const char* OpenFailureText(lornit::OpenFailure failure) {
    switch (failure) {
        case lornit::OpenFailure::None: return "no failure";
        case lornit::OpenFailure::PermissionDenied: return "permission denied";
        case lornit::OpenFailure::NoSuchDevice: return "no such device";
        case lornit::OpenFailure::Busy: return "busy or locked by another program";
        case lornit::OpenFailure::Other: break;
    }
    return "cannot be opened";
}
