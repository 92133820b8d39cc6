/*
 * Builds the bytes a simulated device sends back and lets tests bend them in chosen ways. A
 * FaultPlan holds rules in the order they were added, each with its own counter of the requests it
 * matched. next() picks the Fault for one request, or a default Fault that gives a good answer.
 * buildReply turns that Fault into a Transmission: optional junk, the frame with its header, data
 * and checksum, then trailing bytes, with an extra silence recorded before each byte.
 * arrivalTimesMs then turns those silences and the line pacing into the time each byte arrives.
 */
#include "simulator/faults.h"

#include "device_link/protocol.h"

#include <utility>

namespace lornit::sim {

const char* kindName(RequestKind kind) {
    switch (kind) {
        case RequestKind::Any: return "any";
        case RequestKind::DeviceId: return "device id";
        case RequestKind::SoftwareVersion: return "software version";
        case RequestKind::ReadMemory: return "memory read";
        case RequestKind::ReadRegisters: return "register read";
        case RequestKind::Other: return "other";
    }
    return "?";
}

// Any matches every kind, and a rule without a start matches any start. A rule with a start needs
// that exact value, so a request that has no start never matches it.
bool Match::matches(RequestKind k, std::optional<std::uint16_t> s) const {
    if (kind != RequestKind::Any && kind != k) {
        return false;
    }
    return !start || start == s;
}

namespace faults {
Fault silent() { Fault f; f.silent = true; return f; }
Fault wrongChecksum() { Fault f; f.badChecksum = true; return f; }
Fault wrongComplement() { Fault f; f.badComplement = true; return f; }
Fault lengthAbove96(std::uint8_t lengthByte) { Fault f; f.lengthByte = lengthByte; return f; }
Fault dataCount(int n) { Fault f; f.dataCount = n; return f; }
Fault cutAfter(int k) { Fault f; f.cutAfter = k; return f; }
Fault gap(int beforeByte, int ms) { Fault f; f.gapBefore = beforeByte; f.gapMs = ms; return f; }
Fault junkBefore(int n) { Fault f; f.junkBefore = n; return f; }
Fault endlessJunk(std::size_t bytes) { Fault f; f.endlessJunk = bytes; return f; }
Fault trailing(std::vector<std::uint8_t> bytes) { Fault f; f.trailing = std::move(bytes); return f; }
Fault late(int ms) { Fault f; f.latencyMs = ms; return f; }
}  // namespace faults

void FaultPlan::add(Match match, Fault fault, int firstAttempt, int lastAttempt) {
    rules_.push_back(Rule{match, std::move(fault), firstAttempt, lastAttempt});
}

void FaultPlan::clear() { rules_.clear(); }

// Every matching rule counts the request, even after an earlier rule has already been chosen, so
// each counter holds all of that rule's matches. Example: rule A covers attempts 1..2 and rule B
// covers 1..INT_MAX, and both match. Requests 1 and 2 get A's fault, and request 3 gets B's.
Fault FaultPlan::next(RequestKind kind, std::optional<std::uint16_t> start) {
    const Rule* chosen = nullptr;
    for (Rule& r : rules_) {
        if (!r.match.matches(kind, start)) {
            continue;
        }
        ++r.seen;
        // Only the first rule in insertion order whose range holds its count is chosen.
        if (chosen == nullptr && r.seen >= r.first && r.seen <= r.last) {
            chosen = &r;
        }
    }
    return chosen != nullptr ? chosen->fault : Fault{};
}

// The cast wraps the value modulo 256, so n = 1 gives 48. Any value equal to the reply start byte
// becomes 0x00, so junk never looks like the start of a frame.
std::uint8_t junkByte(std::size_t n) {
    const auto b = static_cast<std::uint8_t>(n * 37 + 11);
    return b == protocol::kReplyStart ? 0x00 : b;
}

namespace {

// Only the silence before the first byte grows. An empty transmission, such as a silent one, stays
// untouched and is never marked uninterrupted.
void delayStart(Transmission& tx, int latencyMs) {
    if (latencyMs > 0 && !tx.bytes.empty()) {
        tx.silenceBeforeMs[0] += latencyMs;
        tx.uninterrupted = true;
    }
}

}  // namespace

Transmission buildReply(std::uint8_t address, std::uint8_t command, std::uint8_t subCommand,
                        const std::vector<std::uint8_t>& data, const Fault& fault) {
    Transmission tx;
    if (fault.silent) {
        return tx;
    }
    // Endless junk replaces the frame, so a cut, gap, junk-before or trailing fault has no effect
    // here; only the latency still applies.
    if (fault.endlessJunk > 0) {
        for (std::size_t i = 0; i < fault.endlessJunk; ++i) {
            tx.bytes.push_back(junkByte(i));
        }
        tx.silenceBeforeMs.assign(tx.bytes.size(), 0);
        delayStart(tx, fault.latencyMs);
        return tx;
    }

    // The length byte defaults to the data count truncated to 8 bits; lengthByte puts any other
    // value on the wire.
    std::vector<std::uint8_t> frame = {
        protocol::kReplyStart,
        address,
        protocol::Complement(address),
        command,
        subCommand,
        fault.lengthByte.value_or(static_cast<std::uint8_t>(data.size())),
    };
    if (fault.badComplement) {
        // Flipping the lowest bit is enough to make the complement check fail.
        frame[protocol::kComplementAt] ^= 0x01;
    }
    frame.insert(frame.end(), data.begin(), data.end());
    // The checksum covers whatever header went out, so that a length or
    // complement fault is the only thing wrong with the frame.
    std::uint8_t sum = protocol::Checksum(frame.data(), frame.size());
    if (fault.badChecksum) {
        // Inverting a byte always changes it, so the checksum is certain to be wrong.
        sum = static_cast<std::uint8_t>(~sum);
    }
    frame.push_back(sum);
    // The cut counts the checksum as part of the frame. With 3 data bytes the frame has 10 bytes,
    // and cutAfter(4) keeps only the start byte, address, complement and command. A negative
    // value, or one at least the frame's size, leaves the frame whole.
    if (fault.cutAfter && *fault.cutAfter >= 0 &&
        static_cast<std::size_t>(*fault.cutAfter) < frame.size()) {
        frame.resize(static_cast<std::size_t>(*fault.cutAfter));
    }

    for (int i = 0; i < fault.junkBefore; ++i) {
        tx.bytes.push_back(junkByte(static_cast<std::size_t>(i)));
    }
    const std::size_t frameStart = tx.bytes.size();
    tx.bytes.insert(tx.bytes.end(), frame.begin(), frame.end());
    // Trailing bytes are dropped whenever cutAfter is set, even if the cut itself left the frame
    // whole.
    if (!fault.cutAfter) {
        tx.bytes.insert(tx.bytes.end(), fault.trailing.begin(), fault.trailing.end());
    }
    tx.silenceBeforeMs.assign(tx.bytes.size(), 0);
    // gapBefore counts from the frame's start byte, not from the junk. An index past the last byte
    // adds no silence.
    if (fault.gapBefore >= 0) {
        const std::size_t at = frameStart + static_cast<std::size_t>(fault.gapBefore);
        if (at < tx.bytes.size()) {
            tx.silenceBeforeMs[at] = fault.gapMs;
        }
    }
    delayStart(tx, fault.latencyMs);
    return tx;
}

// At 9600 baud a byte takes about 1.042 ms. A 7-byte request plus 3 ms of turnaround puts t at
// about 10.29 ms, so the first reply byte arrives at about 11.33 ms plus its silence. Without
// pacing a byte takes no time, and the times are just the running sum of the silences.
std::vector<double> arrivalTimesMs(const Transmission& tx, std::size_t requestLength,
                                   const Pacing& pacing) {
    const double byteMs = pacing.byteMs();
    double t = pacing.enabled ? static_cast<double>(requestLength) * byteMs + pacing.turnaroundMs : 0.0;
    std::vector<double> times;
    times.reserve(tx.size());
    for (std::size_t i = 0; i < tx.size(); ++i) {
        t += tx.silenceBeforeMs[i] + byteMs;
        times.push_back(t);
    }
    return times;
}

}  // namespace lornit::sim
