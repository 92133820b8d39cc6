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
#include <list>
#include <string>
#include <unordered_map>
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

// Retained messages of which only the last payload per topic counts (Home
// Assistant's discovery configs). A topic waits at most once: a newer
// payload takes the place of one not yet sent, so a config asked for a
// thousand times is sent once. The publisher sends them only when no
// reading is waiting and leaves them part of its window, and they have
// bounds of their own: however many arrive, none of them pushes a reading
// out of the OutboundQueue. A topic beyond the bounds is refused and
// counted; what is sent and not acknowledged when the connection breaks goes
// out again, unless a newer payload for its topic waits.
class LatestPerTopic {
public:
    LatestPerTopic(std::size_t maxTopics, std::size_t maxBytes) : maxTopics_(maxTopics), maxBytes_(maxBytes) {}

    // False when the message was refused: it would pass a bound.
    bool push(std::string topic, std::string payload);

    // The oldest waiting entry while fewer than `maxInFlight` are sent and
    // not acknowledged; mark it with sent() before asking for the next one.
    Outbound* nextToSend(std::size_t maxInFlight);
    void sent(Outbound& entry, int messageId);
    bool acknowledged(int messageId);
    void connectionLost();

    std::size_t size() const { return waiting_.size() + inFlight_.size(); }
    std::size_t inFlight() const { return inFlight_.size(); }
    std::uint64_t refused() const { return refused_; }
    bool empty() const { return waiting_.empty() && inFlight_.empty(); }

private:
    std::size_t maxTopics_;
    std::size_t maxBytes_;
    std::list<Outbound> inFlight_;  // in the order sent
    std::list<Outbound> waiting_;   // in the order first asked for
    std::unordered_map<std::string, std::list<Outbound>::iterator> waitingByTopic_;
    std::size_t bytes_ = 0;
    std::uint64_t refused_ = 0;
};

}  // namespace lornit::plant
