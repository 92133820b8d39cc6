// The device link: one object that owns the COM port, speaks the framed
// request/reply protocol of the ЛОРНИТ bus and offers the device requests.
// Every operation is synchronous, never throws and never shows anything;
// its outcome is left in ErrorCode for the caller to test.
// Umod07, Tmod07: the names of the program this replaces, kept so that its engineers and its documentation find them.
#pragma once

#include "device_link/protocol.h"
#include "device_link/serial_line.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <QString>

// A frame buffer of the link object (request or reply).
using TFrameBuffer = std::array<std::uint8_t, 256>;

// Every destination of a memory or register request has room for the
// longest reply, whatever count it asks for.
using lornit::protocol::kMaxReplyData;
using TReplyData = std::array<std::uint8_t, kMaxReplyData>;

// Result codes left in Tmod07::ErrorCode.
enum : std::int32_t {
    kErrOk = 0,
    kErrNoReply = 2,          // no reply byte within the per-byte budget
    kErrTooLong = 3,          // reply data length above kMaxReplyData
    kErrChecksum = 4,         // reply checksum mismatch
    kErrComplement = 5,       // reply address complement mismatch
    kErrPortOpen = 100,       // the COM port cannot be opened
    // Never left by the link: a reading whose data reply carried fewer
    // bytes than asked (the link reads the rest as zero, as the window
    // wants) is taken by lornit-read as failed with this code.
    kErrShortReply = 6,
    // Never left by the link either: a data reply with more bytes than
    // asked. A reply that comes so late that it answers the request before
    // (the link does not compare a reply with its request) is one, since
    // the device's blocks differ in length.
    kErrLongReply = 7,
};

// One poll of the per-byte reply budget: a ~2 ms read wait plus a 10 ms
// pause. The budget is (ReplyTimeout / 10 + 1) polls.
inline constexpr int kPollMs = 12;

// How many bytes the receive skips while hunting for the start byte before it
// gives up with kErrNoReply; keeps a fast babbling line from holding the link.
inline constexpr int kMaxSkippedBytes = 256;

// A slow babbling line (a byte now and then, each within its budget) is held
// off in time instead: see Tmod07::ReceiveAllowanceMs. Beyond the one budget
// per attempt that a silent device uses, a request may listen this many more
// per-byte budgets (a short reply whose every byte takes its whole budget),
// and twice the wire time of the longest reply frame.
inline constexpr int kSlowReplyBudgets = 10;

class Tmod07 {
public:
    // The production link talks through QSerialPort.
    Tmod07();
    // Tests, tools and benchmarks hand in their own line.
    explicit Tmod07(std::unique_ptr<lornit::SerialLine> line);
    // A port still open is closed.
    ~Tmod07();
    Tmod07(const Tmod07&) = delete;
    Tmod07& operator=(const Tmod07&) = delete;

    // The serial line: the one resource the link holds across calls.
    std::unique_ptr<lornit::SerialLine> Line;
    std::int32_t PortOpen = 0;     // 0 closed, -1 (all bits) open
    std::int32_t ErrorCode = 0;
    std::uint8_t PortNumber = 0;   // valid while PortOpen
    std::int32_t BaudRate = 0;     // valid while PortOpen
    std::uint32_t ReplyTimeout = 0;
    std::int32_t RetryDelay = 0;
    std::uint32_t RetryCount = 0;
    // Frames the last Transact sent: 1 for an answer at the first attempt,
    // more for each retry, 0 when it sent none. Monitoring counts retries
    // from it, so there is one count of them, made where they are made.
    std::uint32_t Attempts = 0;
    TFrameBuffer RxFrame{};
    TFrameBuffer TxFrame{};

    void Init();

    // Port operations.
    void OpenPort(std::uint8_t number, std::int32_t baud);
    // Why the last OpenPort left ErrorCode 100: NoSuchDevice when the number
    // has no name, otherwise what the line reported; None after a successful
    // OpenPort.
    lornit::OpenFailure OpenFailureReason() const;
    void ClosePort();
    void SendFrame(const TFrameBuffer& frame, std::uint8_t count);

    // Frame exchange: TxFrame positions 3.. are filled by the caller.
    // After an attempt fails, nothing is sent until one per-byte budget has
    // passed: the pause before a retry is RetryDelay or, if longer, one
    // budget; after the last attempt the link listens for one budget more,
    // throwing away what it hears, until a whole budget has passed without a
    // byte. So a reply whose first byte comes within two budgets of its
    // request (216 ms with the defaults) is either in time or thrown away,
    // never taken for the reply to another request; a silent device costs
    // one budget more per request. A reply later than that cannot be told
    // from the next request's by timing alone.
    void Transact(std::uint8_t address);
    void ReceiveFrame();

    // Device requests.
    void ReadDeviceId(std::uint8_t address, std::string& text);
    void ReadSoftwareVersion(std::uint8_t address, std::string& text);
    void ReadMemory(std::uint8_t address, std::uint16_t start, TReplyData& dest,
                    std::uint8_t count);
    void ReadRegisters(std::uint8_t address, std::uint8_t first, TReplyData& dest,
                       std::uint8_t count);

    // COM port names. On Windows "COMn" is the system name itself; elsewhere
    // COMn defaults to /dev/ttyS(n-1), and the map (settings.ini [Ports])
    // overrides single numbers. An empty result means "cannot be resolved".
    void SetPortMap(TPortMap map);
    std::string ResolvePortName(std::uint8_t number) const;

    // Per-byte reply budget in milliseconds with the current ReplyTimeout.
    int ByteBudgetMs() const;

    // The most time one request spends listening, over all its attempts:
    // (attempts + kSlowReplyBudgets) per-byte budgets plus twice the wire
    // time of a longest reply at the open speed (9600 baud when unknown);
    // 1835 ms with the defaults at 9600 baud. A silent device uses one budget
    // per attempt of it, and one more for the quiet line after the last; a
    // line that keeps sending without ever completing a valid frame uses it
    // up, and the request then ends with kErrNoReply without further
    // attempts. A lone ReceiveFrame gets all of it.
    int ReceiveAllowanceMs() const;

private:
    void ReceiveWithin(double allowanceMs);
    // Reads and drops bytes until a whole per-byte budget has passed without
    // one, but for no longer than `mostMs`.
    void DiscardLateBytes(double mostMs);
    void ReadText(std::uint8_t address, lornit::protocol::Command command, std::string& text);
    void CopyReplyData(TReplyData& dest) const;

    TPortMap portMap_;
    lornit::OpenFailure openFailure_ = lornit::OpenFailure::None;
};

// The single link object of the program, created before the window and freed
// after the message loop has ended.
extern Tmod07* Mod07;
void Umod07Initialize();
void Umod07Finalize();

// Reverses the four bytes of `value` in place (big-endian device value to
// host order on a little-endian machine).
void SwapBytes32(std::array<std::uint8_t, 4>& value);

// The device's texts are 8-bit, written for the Russian Windows code page.
QString DecodeWin1251(std::string_view bytes);

// Short English meaning of an ErrorCode, for tools and logs.
const char* ErrorCodeMeaning(std::int32_t code);

// Short English reason a port would not open, for tools and logs:
// "permission denied", "no such device", "busy or locked by another program",
// "cannot be opened".
const char* OpenFailureText(lornit::OpenFailure failure);
