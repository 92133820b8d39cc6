// One-off things a simulated device goes through, each at its own n-th
// counts request (never at a moment in time, so they happen in the same
// place of the exchange however late the requests come): a short reply, a
// reply with wrong values, a restart of its integrators, a swap for another
// device, a spell of unanswered identification requests, a spell of silence. And the record of
// what the device truly counted, which a test compares with a reader's
// totals.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace lornit::sim {

using Counts = std::array<std::uint32_t, 16>;
using Increase = std::array<std::uint64_t, 16>;

struct CountsEvent {
    enum class Kind {
        ShortReply,  // the counts reply is a good frame with `bytes` data bytes
        Glitch,      // the counts reply shows `channels` changed; the integrators are not
        Reset,       // the integrators start again from 0 (before this request's counting)
        Replace,     // another device from now on: its texts, its counts
        NoId,        // the next `times` identification and version requests go unanswered
        Gone,        // this and the next `times` - 1 requests of any kind go unanswered
    };
    enum class Change { Down, Up, To };

    Kind kind = Kind::Reset;
    int request = 1;             // the device's n-th counts request, from 1 (NoId: 0 is before the first)
    int bytes = 0;               // ShortReply
    std::uint16_t channels = 0;  // Glitch, Replace: bit c-1 stands for channel c
    Change change = Change::To;  // Glitch
    std::uint32_t value = 0;     // Glitch: by how much or to what; Replace: the channels' start count
    int times = 0;               // NoId, Gone
    std::string idText;          // Replace: the new device's texts (Windows-1251)
    std::string versionText;

    bool covers(std::size_t channel) const { return (channels >> channel & 1u) != 0; }
};

// The counts a Glitch makes a reply show, modulo 2^32 like the counter.
Counts Glitched(const Counts& counts, const CountsEvent& glitch);

// A restart of the integrators, as the device went through it.
struct ResetTruth {
    int request = 0;   // the counts request it came with
    Counts counts{};   // what they held just before
    // Counted since the last whole counts reply before it: no reader can
    // have seen that. Part of the increase.
    Increase unread{};
};

// One device at the address, from its first counts request to its last (a
// Replace ends one and begins the next).
struct DeviceTruth {
    std::string idText;  // Windows-1251
    std::string versionText;
    int firstRequest = 1;  // its first counts request
    int lastRequest = 0;   // its last one so far (0: none yet)
    int wholeReplies = 0;  // counts replies that showed its true counts in full
    Counts lastShown{};    // what the last of them showed
    // What it counted from its first whole counts reply to its last: what a
    // reader that read both and every reset sees, plus the resets' unread.
    Increase increase{};
    std::vector<Increase> segments{{}};  // the same cut at each reset: one more than resets
    std::vector<ResetTruth> resets;
};

// The truth of every device of a simulator as JSON lines, one per
// DeviceTruth: {"address":1,"id":"…","version":"…","first_request":1,
// "last_request":40,"whole_replies":38,"last_counts":[16],"increase":[16],"segments":[[16],…],
// "resets":[{"request":20,"counts":[16],"unread":[16]}]}.
std::string TruthLines(std::uint8_t address, const std::vector<DeviceTruth>& truth);

}  // namespace lornit::sim
