/*
 * Keeps messages in a deque whose first inFlight_ entries are the sent, unacknowledged ones, so
 * nextToSend simply takes index inFlight_. Every removal, by drop or acknowledgement, adjusts
 * bytes_ and inFlight_ and hands a nonzero store key to done_ for takeDone().
 */
#include "outbound_queue.h"

#include <algorithm>

namespace lornit::plant {

std::size_t OutboundQueue::push(Outbound message) {
    // A message pushed in can never count as sent.
    message.messageId = 0;
    bytes_ += Cost(message);
    entries_.push_back(std::move(message));
    std::size_t pushedOut = 0;
    // The newest entry always stays, even alone above the byte bound.
    while (entries_.size() > 1 && (entries_.size() > maxEntries_ || bytes_ > maxBytes_)) {
        dropOldest();
        ++pushedOut;
    }
    return pushedOut;
}

void OutboundQueue::dropOldest() {
    const Outbound& oldest = entries_.front();
    bytes_ -= Cost(oldest);
    // A sent oldest entry lies inside the in-flight head, so the count shrinks with it; its later
    // PUBACK matches nothing.
    if (oldest.messageId != 0) {
        --inFlight_;
    }
    if (oldest.key != 0) {
        done_.push_back(oldest.key);
    }
    entries_.pop_front();
    ++dropped_;
}

Outbound* OutboundQueue::nextToSend(std::size_t maxInFlight) {
    if (inFlight_ >= maxInFlight) {
        return nullptr;
    }
    // Sent entries form the head of the queue: entries go out in order and
    // connectionLost() clears them all at once.
    if (inFlight_ < entries_.size()) {
        return &entries_[inFlight_];
    }
    return nullptr;
}

void OutboundQueue::sent(Outbound& entry, int messageId) {
    entry.messageId = messageId;
    ++inFlight_;
}

bool OutboundQueue::acknowledged(int messageId) {
    const auto head = entries_.begin();
    // Only the in-flight head is searched; messageId 0 marks unsent entries and never matches.
    const auto it = std::find_if(head, head + static_cast<std::ptrdiff_t>(inFlight_),
                                 [&](const Outbound& m) { return m.messageId == messageId; });
    if (messageId == 0 || it == head + static_cast<std::ptrdiff_t>(inFlight_)) {
        return false;
    }
    bytes_ -= Cost(*it);
    if (it->key != 0) {
        done_.push_back(it->key);
    }
    // Acknowledgements may come out of order; erasing keeps the remaining sent entries together at
    // the head.
    entries_.erase(it);
    --inFlight_;
    return true;
}

std::vector<std::uint64_t> OutboundQueue::takeDone() {
    std::vector<std::uint64_t> out;
    out.swap(done_);
    return out;
}

void OutboundQueue::connectionLost() {
    for (std::size_t i = 0; i < inFlight_; ++i) {
        entries_[i].messageId = 0;
    }
    inFlight_ = 0;
}

}  // namespace lornit::plant
