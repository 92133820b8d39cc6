// A scripted serial line with a virtual clock, for testing the exchange's
// retry and timeout logic without real time passing. Bytes are queued with
// their arrival times; a read waits (virtually) up to its budget for the next
// one. Every operation is recorded so tests can check order and timing.
#pragma once

#include "device_link/Umod07.h"
#include "device_link/serial_line.h"
#include "tests/support/frames.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lornit::test {

class FakeLine final : public SerialLine {
public:
    enum class Op { Open, Close, Purge, Write, Pause, ReadTimeout };
    struct Event {
        Op op;
        double at;                       // virtual ms when the operation started
        std::vector<std::uint8_t> bytes; // Write: the bytes written
        int ms = 0;                      // Pause: its length; ReadTimeout: the budget
        std::string name;                // Open: the system name asked for
        std::int32_t baud = 0;           // Open: the rate asked for
    };

    // Called after each write has "left the wire"; typically queues a reply.
    // `index` counts writes from 0.
    std::function<void(FakeLine&, const std::vector<std::uint8_t>& frame, int index)> onWrite;

    bool openSucceeds = true;
    OpenFailure openFailure = OpenFailure::Other;  // reported while opens fail
    // Survives the line, for tests that watch what the link's destructor does.
    std::shared_ptr<int> closes = std::make_shared<int>(0);
    bool recordEvents = true;  // off for allocation-free measurements
    double now = 0;            // virtual milliseconds
    std::vector<Event> events;

    // Queues bytes: the first arrives `delayMs` after now, each next one
    // `gapMs` after the one before.
    void arrive(const std::vector<std::uint8_t>& bytes, double delayMs = 1, double gapMs = 0) {
        double at = now + delayMs;
        for (const std::uint8_t b : bytes) {
            rx_.push_back({at, b});
            at += gapMs;
        }
    }
    std::size_t pending() const { return rx_.size(); }
    int count(Op op) const {
        int n = 0;
        for (const Event& e : events) {
            n += e.op == op ? 1 : 0;
        }
        return n;
    }
    std::vector<Op> ops() const {
        std::vector<Op> out;
        for (const Event& e : events) {
            out.push_back(e.op);
        }
        return out;
    }

    bool open(const std::string& systemName, std::int32_t baud) override {
        record({Op::Open, now, {}, 0, systemName, baud});
        baud_ = baud;
        return openSucceeds;
    }
    OpenFailure lastOpenFailure() const override {
        return openSucceeds ? OpenFailure::None : openFailure;
    }
    void close() override {
        record({Op::Close, now, {}, 0, {}, 0});
        ++*closes;
    }
    void purge() override {
        record({Op::Purge, now, {}, 0, {}, 0});
        while (!rx_.empty() && rx_.front().at <= now) {
            rx_.pop_front();
        }
    }
    void write(const std::uint8_t* data, std::size_t count) override {
        std::vector<std::uint8_t> frame(data, data + count);
        record({Op::Write, now, frame, 0, {}, 0});
        if (baud_ > 0) {
            now += static_cast<double>(count) * 10'000.0 / baud_;
        }
        if (onWrite) {
            onWrite(*this, frame, writes_++);
        }
    }
    bool readByte(std::uint8_t& out, int budgetMs) override {
        if (!rx_.empty() && rx_.front().at <= now + budgetMs) {
            if (rx_.front().at > now) {
                now = rx_.front().at;
            }
            out = rx_.front().byte;
            rx_.pop_front();
            return true;
        }
        record({Op::ReadTimeout, now, {}, budgetMs, {}, 0});
        now += budgetMs;
        return false;
    }
    void pause(int ms) override {
        record({Op::Pause, now, {}, ms, {}, 0});
        now += ms;
    }
    double nowMs() const override { return now; }

private:
    struct Byte {
        double at;
        std::uint8_t byte;
    };
    void record(Event e) {
        if (recordEvents) {
            events.push_back(std::move(e));
        }
    }
    std::deque<Byte> rx_;
    std::int32_t baud_ = 0;
    int writes_ = 0;
};

// A link object over a fresh FakeLine, with its defaults and a port map;
// `line` stays owned by the link.
struct FakeLink {
    explicit FakeLink(TPortMap ports) {
        auto fake = std::make_unique<FakeLine>();
        line = fake.get();
        link = std::make_unique<Tmod07>(std::move(fake));
        link->Init();
        link->SetPortMap(std::move(ports));
    }
    FakeLine* line = nullptr;
    std::unique_ptr<Tmod07> link;
};

}  // namespace lornit::test
