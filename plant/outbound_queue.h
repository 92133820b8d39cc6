// The messages on their way to the broker, oldest first. An entry leaves
// only when the broker has acknowledged it (QoS 1 PUBACK), so nothing handed
// to a connection that then breaks is lost: after a reconnection every
// entry not acknowledged goes out again, in the original order.
//
// The queue is bounded by entries and by bytes (topic + payload + a fixed
// overhead per entry); when either bound is passed, the oldest entries are
// dropped and counted, whether sent or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace lornit::plant {

struct Outbound {
    std::string topic;
    std::string payload;
    bool retain = false;
    int messageId = 0;  // the client's id while sent and not acknowledged; 0 when not sent
    std::uint64_t key = 0;  // its row in the store (--store) that keeps it across restarts; 0: none
};

class OutboundQueue {
public:
    // Bookkeeping per entry beyond its text: the deque slot, the strings'
    // headers, allocation overhead.
    static constexpr std::size_t kEntryOverhead = 128;

    OutboundQueue(std::size_t maxEntries, std::size_t maxBytes) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

    // Appends a message; returns how many old entries it pushed out.
    std::size_t push(Outbound message);

    // The oldest entry not yet sent, when fewer than `maxInFlight` entries
    // wait for their acknowledgement; nullptr otherwise. Mark it with
    // sent() before asking for the next one.
    Outbound* nextToSend(std::size_t maxInFlight);
    void sent(Outbound& entry, int messageId);

    // The broker acknowledged `messageId`; false when no entry carries it
    // (it was dropped meanwhile).
    bool acknowledged(int messageId);

    // The connection is gone: every sent entry counts as not sent again.
    void connectionLost();

    // The store keys of the entries that left since the last call,
    // acknowledged or dropped: the store need not keep them any longer.
    std::vector<std::uint64_t> takeDone();

    std::size_t size() const { return entries_.size(); }
    std::size_t bytes() const { return bytes_; }
    std::size_t inFlight() const { return inFlight_; }
    std::uint64_t dropped() const { return dropped_; }
    bool empty() const { return entries_.empty(); }

    static std::size_t Cost(const Outbound& m) { return m.topic.size() + m.payload.size() + kEntryOverhead; }

private:
    void dropOldest();

    std::size_t maxEntries_;
    std::size_t maxBytes_;
    std::deque<Outbound> entries_;
    std::size_t bytes_ = 0;
    std::size_t inFlight_ = 0;
    std::uint64_t dropped_ = 0;
    std::vector<std::uint64_t> done_;
};

}  // namespace lornit::plant
