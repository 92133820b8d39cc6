/*
 * Turns one line's run (port opens, readings, round ends) into journal lines, keeping the port's
 * state in portOpen_ and portFlaps_ and each device's in devices_. portOpened and reading say a
 * state only when it changes, and each change after the first is counted against a Flaps period
 * through sayable. roundEnded closes any period older than kFlapPeriod, saying how many changes
 * went unsaid. It also writes the statistics line once statsEvery_ has passed and zeroes the
 * per-device counters. The calls follow the run: the round's port open and its readings, then
 * roundEnded.
 */
#include "plant/record/journal.h"

#include "device_link/printable.h"

#include <utility>

namespace lornit::plant {

namespace {

// Empty when neither was read; otherwise " (id)" or " (id, version)", e.g. id "X" and version
// "1.2" give " (X, 1.2)". A version without an id gives " (, 1.2)".
std::string Identity(const ReadingRecord& r) {
    if (!r.id && !r.version) {
        return {};
    }
    std::string s = " (" + Printable(r.id.value_or(QString()).toStdString());
    if (r.version) {
        s += ", " + Printable(r.version->toStdString());
    }
    return s + ")";
}

// Used both for the failing line and for the state a flapping summary ends with, so the two read
// alike.
std::string Failure(std::int32_t code) {
    return std::string(ErrorCodeMeaning(code)) + " (code " + std::to_string(code) + ")";
}

}  // namespace

RunJournal::RunJournal(LineInfo line, std::vector<std::uint8_t> addresses, Say say,
                       std::optional<SteadyClock::duration> statsEvery, SteadyClock::time_point start)
    : line_(std::move(line)),
      addresses_(std::move(addresses)),
      say_(std::move(say)),
      statsEvery_(statsEvery),
      lastStats_(start) {
    // Only the port's period starts with the run; a device's period starts at its first reading
    // (see reading).
    portFlaps_.periodStart = start;
}

std::string RunJournal::prefix() const { return "line " + Printable(line_.name) + ": "; }

// Every change is counted, said or not, so the summary can give the period's total. With
// kChangesSaid 3, the fourth and later changes in a period return false and add to unsaid.
bool RunJournal::sayable(Flaps& flaps) {
    // The period itself is closed at a round's end (summariseFlaps).
    if (++flaps.changes <= kChangesSaid) {
        return true;
    }
    ++flaps.unsaid;
    return false;
}

// Called only at a round's end, so a period can run somewhat past kFlapPeriod; the minutes said
// are the time actually elapsed. A period with nothing unsaid is reset without a line. Example: 5
// changes over 12 minutes give "changed state 5 times in the last 12 min (2 not said); now lost".
void RunJournal::summariseFlaps(Flaps& flaps, const std::string& what, const std::string& state,
                                SteadyClock::time_point now) {
    if (now - flaps.periodStart < kFlapPeriod) {
        return;
    }
    if (flaps.unsaid > 0) {
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - flaps.periodStart).count();
        say_(prefix() + what + " changed state " + std::to_string(flaps.changes) + " times in the last " +
             std::to_string(minutes) + " min (" + std::to_string(flaps.unsaid) + " not said); now " + state);
    }
    flaps.periodStart = now;
    flaps.changes = 0;
    flaps.unsaid = 0;
}

// The same state as before returns at once, so a port lost for many rounds is said once, and
// portWhy_ keeps the reason from the moment it was lost.
void RunJournal::portOpened(std::int32_t code, const std::string& why) {
    const bool open = code == kErrOk;
    if (portOpen_ == open) {
        return;
    }
    const bool first = !portOpen_.has_value();
    portOpen_ = open;
    portWhy_ = why;
    // A port that opens at the start is the normal case, not news.
    if (first && open) {
        return;
    }
    if (!sayable(portFlaps_)) {
        return;
    }
    if (open) {
        say_(prefix() + "port " + Printable(line_.port) + " is back");
    } else {
        std::string who;
        // Every address of the line fails while the port is lost, giving "address 5" or "addresses
        // 1, 2, 7".
        for (const std::uint8_t a : addresses_) {
            who += (who.empty() ? "" : ", ") + std::to_string(a);
        }
        say_(prefix() + "port " + Printable(line_.port) + " lost: " + why + " (code " + std::to_string(code) + "); " +
             (addresses_.size() == 1 ? "address " : "addresses ") + who + " fail until it is back");
    }
}

// Glitches and a replaced device are said at every reading that carries them, whatever the state.
// After that, only a change is said: to answering, or to failing with a code other than the last
// one.
void RunJournal::reading(const ReadingRecord& r, SteadyClock::time_point now) {
    Device& d = devices_[r.address];
    // A default time point marks a device not seen before, so its period starts at its first
    // reading.
    if (d.flaps.periodStart == SteadyClock::time_point{}) {
        d.flaps.periodStart = now;
    }
    const bool good = r.good();
    (good ? d.read : d.failed) += 1;
    const std::string who = "address " + std::to_string(r.address);
    // A count read once and not the device's: said once, when the next
    // reading has shown it.
    for (const Glitch& g : r.newGlitches) {
        say_(prefix() + who + ", channel " + std::to_string(g.channel) + ": count " + std::to_string(g.dropped) +
             " was a misread and is dropped; the totals go on from " + std::to_string(g.kept));
    }
    if (good && r.series == SeriesStart::Replaced) {
        say_(prefix() + who + " is another device now" + Identity(r) + ", before " +
             Printable(r.replacedId.value_or(QString()).toStdString()) + ": its totals start again from 0");
    }
    if (good) {
        // Taken before it is zeroed, so the line can say how many failures the answer ended.
        const long after = d.failedInRow;
        d.failedInRow = 0;
        if (d.answering == true) {
            return;
        }
        const bool first = !d.answering.has_value();
        d.answering = true;
        // A device's first state is always said and does not count as a flap.
        if (first || sayable(d.flaps)) {
            say_(prefix() + who + (first ? " answering" : " answering again after " + std::to_string(after) +
                                                              " failed reading" + (after == 1 ? "" : "s")) +
                 Identity(r));
        }
        return;
    }
    ++d.failedInRow;
    const std::int32_t code = r.reading.result;
    // Failing again with the same code is no change; a new code is said as a new failure.
    if (d.answering == false && d.lastCode == code) {
        return;
    }
    const bool first = !d.answering.has_value();
    d.answering = false;
    d.lastCode = code;
    // While the port is lost, its line says it for every device.
    if (code == kErrPortOpen && portOpen_ == false) {
        return;
    }
    if (first || sayable(d.flaps)) {
        say_(prefix() + who + " failing: " + Failure(code) + Identity(r));
    }
}

void RunJournal::roundEnded(SteadyClock::time_point now) {
    ++rounds_;
    summariseFlaps(portFlaps_, "the port", portOpen_ == false ? "lost" : "open", now);
    // Only devices that have made a reading in this run get a summary or a statistics entry.
    for (auto& [address, d] : devices_) {
        summariseFlaps(d.flaps, "address " + std::to_string(address),
                       d.answering == true ? "answering" : "failing: " + Failure(d.lastCode), now);
    }
    // Without statsEvery_ no statistics are ever written; rounds_ still counts up.
    if (!statsEvery_ || now - lastStats_ < *statsEvery_) {
        return;
    }
    // Truncated to whole minutes, so an interval of 59 seconds reads "0 min".
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - lastStats_).count();
    std::string line = prefix() + "in the last " + std::to_string(minutes) + " min: " + std::to_string(rounds_) +
                       " round" + (rounds_ == 1 ? "" : "s");
    for (auto& [address, d] : devices_) {
        line += "; address " + std::to_string(address) + ": " + std::to_string(d.read) + " read, " +
                std::to_string(d.failed) + " failed";
        d.read = 0;
        d.failed = 0;
    }
    say_(line);
    rounds_ = 0;
    lastStats_ = now;
}

}  // namespace lornit::plant
