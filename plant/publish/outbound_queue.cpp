/*
 * Keeps two send lanes behind the publisher. OutboundQueue holds messages in arrival order, with
 * the sent ones as a head whose length is inFlight_; it drops the oldest past its entry or byte
 * bound and hands back, through takeDone(), the keys of messages acknowledged or dropped.
 * LatestPerTopic keeps at most one waiting payload per topic and refuses what exceeds its bounds.
 * Both take the same calls: nextToSend, sent with the message id, acknowledged on its PUBACK, and
 * connectionLost to make every sent entry wait again.
 */
#include "plant/publish/outbound_queue.h"

#include <algorithm>

namespace lornit::plant {

std::size_t OutboundQueue::push(Outbound message) {
    // A pushed message counts as unsent whatever id it carried, so only entries marked by sent()
    // belong to the in-flight head.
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
        // Example: inFlight_ 3 of 5 entries returns entries_[3], the first unsent one.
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
    const auto it = std::find_if(head, head + static_cast<std::ptrdiff_t>(inFlight_),
                                 [&](const Outbound& m) { return m.messageId == messageId; });
    // Id 0 marks an unsent entry and never matches; an unknown or repeated id returns false and
    // changes nothing.
    if (messageId == 0 || it == head + static_cast<std::ptrdiff_t>(inFlight_)) {
        return false;
    }
    bytes_ -= Cost(*it);
    if (it->key != 0) {
        done_.push_back(it->key);
    }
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

bool LatestPerTopic::push(std::string topic, std::string payload) {
    if (const auto it = waitingByTopic_.find(topic); it != waitingByTopic_.end()) {
        Outbound& waiting = *it->second;
        const std::size_t after = bytes_ - waiting.payload.size() + payload.size();
        // Only a replacement that grows past the byte bound is refused; one that shrinks or keeps
        // its size is taken even while over.
        if (after > maxBytes_ && payload.size() > waiting.payload.size()) {
            ++refused_;
            return false;
        }
        bytes_ = after;
        waiting.payload = std::move(payload);
        return true;
    }
    Outbound m{std::move(topic), std::move(payload), true, 0, 0};
    const std::size_t cost = OutboundQueue::Cost(m);
    if (size() >= maxTopics_ || bytes_ + cost > maxBytes_) {
        ++refused_;
        return false;
    }
    bytes_ += cost;
    waiting_.push_back(std::move(m));
    // The map keeps a list iterator, which stays valid through the later splices.
    waitingByTopic_.emplace(waiting_.back().topic, std::prev(waiting_.end()));
    return true;
}

Outbound* LatestPerTopic::nextToSend(std::size_t maxInFlight) {
    return inFlight_.size() < maxInFlight && !waiting_.empty() ? &waiting_.front() : nullptr;
}

void LatestPerTopic::sent(Outbound& entry, int messageId) {
    // `entry` is the front of the waiting ones (nextToSend).
    entry.messageId = messageId;
    waitingByTopic_.erase(entry.topic);
    inFlight_.splice(inFlight_.end(), waiting_, waiting_.begin());
}

bool LatestPerTopic::acknowledged(int messageId) {
    const auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                                 [&](const Outbound& m) { return m.messageId == messageId; });
    if (messageId == 0 || it == inFlight_.end()) {
        return false;
    }
    bytes_ -= OutboundQueue::Cost(*it);
    inFlight_.erase(it);
    return true;
}

void LatestPerTopic::connectionLost() {
    // Back in front of the waiting ones, in the order they were sent; one
    // that a newer payload replaces meanwhile is not sent again.
    while (!inFlight_.empty()) {
        const auto last = std::prev(inFlight_.end());
        last->messageId = 0;
        // A newer payload for this topic already waits, so this copy is discarded rather than sent
        // again. Taking from the back and splicing to the front keeps the send order.
        if (waitingByTopic_.count(last->topic) != 0) {
            bytes_ -= OutboundQueue::Cost(*last);
            inFlight_.erase(last);
            continue;
        }
        waiting_.splice(waiting_.begin(), inFlight_, last);
        waitingByTopic_.emplace(waiting_.front().topic, waiting_.begin());
    }
}

}  // namespace lornit::plant
