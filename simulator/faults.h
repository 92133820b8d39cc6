// What the simulated device sends back, and how tests make it misbehave.
// A reply leaves the device as a Transmission: the bytes in line order, each
// with the extra silence the line keeps before it. Faults reshape that.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace lornit::sim {

// The requests of protocol.h the device answers.
enum class RequestKind {
    Any,              // only in a Match: every request
    DeviceId,
    SoftwareVersion,
    ReadMemory,       // start address big-endian, count
    ReadRegisters,    // first register, count
    Other,            // any other command; the device does not answer it
};

const char* kindName(RequestKind kind);

// Which requests a fault rule is about: a kind, and optionally the memory
// start address or first register (so that the spare byte can fail while
// the counts and the limit switches still answer).
struct Match {
    Match(RequestKind k = RequestKind::Any) : kind(k) {}  // NOLINT: implicit on purpose
    Match(RequestKind k, std::uint16_t startAddress) : kind(k), start(startAddress) {}
    RequestKind kind;
    std::optional<std::uint16_t> start;

    bool matches(RequestKind k, std::optional<std::uint16_t> s) const;
};

// One way of answering badly. Fields combine; the default is a good answer.
struct Fault {
    bool silent = false;                      // no answer at all
    bool badChecksum = false;                 // last byte is not the checksum
    bool badComplement = false;               // third byte is not NOT of the second
    std::optional<std::uint8_t> lengthByte;   // data-length byte on the wire (97..255: too long)
    std::optional<int> dataCount;             // exactly this many data bytes (fewer or more than asked)
    std::optional<int> cutAfter;              // only the first k bytes of the frame go out
    int gapBefore = -1;                       // frame byte index that is preceded by...
    int gapMs = 0;                            // ...this much extra silence
    int junkBefore = 0;                       // bytes other than the start byte ahead of it
    std::size_t endlessJunk = 0;              // instead of a reply: this many such bytes
    std::vector<std::uint8_t> trailing;       // bytes sent right after the frame
    // The answer starts this much later than the device's turnaround, and
    // goes out whole whatever the line carries meanwhile: a slow device, or a
    // USB converter sitting on the bytes. Requests that come in the meantime
    // are answered after it.
    int latencyMs = 0;

    bool operator==(const Fault&) const = default;
};

namespace faults {
Fault silent();
Fault wrongChecksum();
Fault wrongComplement();
Fault lengthAbove96(std::uint8_t lengthByte = 97);
Fault dataCount(int n);
Fault cutAfter(int k);
Fault gap(int beforeByte, int ms);
Fault junkBefore(int n);
// More than the link's start-byte hunt will skip; the device goes on until
// the next request arrives or the bytes run out.
Fault endlessJunk(std::size_t bytes = 4096);
Fault trailing(std::vector<std::uint8_t> bytes);
Fault late(int ms);
}  // namespace faults

// Fault rules with their own attempt counters: a rule counts every request
// to this device that it matches (from 1), and applies to the attempts in
// its range. The first rule whose range holds its count wins.
class FaultPlan {
public:
    void add(Match match, Fault fault, int firstAttempt = 1, int lastAttempt = INT_MAX);
    void clear();
    bool empty() const { return rules_.empty(); }
    // Counts one request against every matching rule and gives its fault.
    Fault next(RequestKind kind, std::optional<std::uint16_t> start);

private:
    struct Rule {
        Match match;
        Fault fault;
        int first;
        int last;
        int seen = 0;
    };
    std::vector<Rule> rules_;
};

// The bytes of one answer in line order, with the extra silence before each.
struct Transmission {
    std::vector<std::uint8_t> bytes;
    std::vector<int> silenceBeforeMs;  // same length as bytes
    // A later request does not cut it short (Fault::latencyMs); the next
    // answer queues behind it.
    bool uninterrupted = false;

    std::size_t size() const { return bytes.size(); }
};

// A reply frame to `address` (protocol.h), shaped by `fault`.
// `data` is what the device answers (its count already decided); silence is
// the caller's business (fault.silent gives an empty transmission here).
Transmission buildReply(std::uint8_t address, std::uint8_t command, std::uint8_t subCommand,
                        const std::vector<std::uint8_t>& data, const Fault& fault);

// The n-th junk byte: varied, never the reply start byte.
std::uint8_t junkByte(std::size_t n);

// When each byte of `tx` has fully arrived at the far end, in milliseconds
// after the request's last byte was handed to the line. With pacing, the
// request first spends its own wire time on the line, then the device waits
// `turnaroundMs`, then every byte takes 10 bit times; without pacing only the
// fault's silences remain.
struct Pacing {
    bool enabled = true;
    int baud = 9600;
    double turnaroundMs = 3.0;

    double byteMs() const { return enabled && baud > 0 ? 10'000.0 / baud : 0.0; }
};
std::vector<double> arrivalTimesMs(const Transmission& tx, std::size_t requestLength,
                                   const Pacing& pacing);

}  // namespace lornit::sim
