/*
 * Wraps another line and writes one trace line per event to out_, each flushed at once. Sends are
 * written immediately, numbered against the attempt count given to beginRequest. Received bytes
 * collect in rx_ and appear together as one RX line stamped with the time of the first. That line
 * is written when a request begins or ends, the port is closed or purged, the line pauses, a read
 * gets no byte, or 1024 bytes have gathered.
 */
#include "cli/tracing_line.h"

#include "device_link/frame_text.h"
#include "device_link/printable.h"
#include "device_link/reading_time.h"

#include <chrono>

namespace lornit::cli {

std::string isoTimestamp() { return IsoTimestamp(WallClock::now()); }

TracingLine::TracingLine(std::unique_ptr<SerialLine> inner, std::FILE* out)
    : ForwardingLine(std::move(inner)), out_(out) {}

// Flushed per line so the trace keeps pace with the exchange even if the program stops.
void TracingLine::line(const std::string& text) {
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void TracingLine::beginRequest(const std::string& what, unsigned attempts) {
    flushReceived();
    // Reset so the request's first write counts as attempt 1.
    attempt_ = 0;
    attempts_ = attempts;
    line(isoTimestamp() + " -- " + what);
}

void TracingLine::endRequest(int errorCode) {
    flushReceived();
    line(isoTimestamp() + " == result " + std::to_string(errorCode));
}

void TracingLine::flushReceived(const char* note) {
    // A note alone, from a read that got no byte, still makes a line, stamped with the current
    // time.
    if (rxCount_ == 0 && note == nullptr) {
        return;
    }
    std::string text = (rxCount_ ? rxStamp_ : isoTimestamp()) + " RX";
    if (rxCount_ != 0) {
        text += ' ' + HexBytes(rx_.data(), rxCount_);
    }
    if (note != nullptr) {
        text += std::string(" ") + note;
    }
    line(text);
    rxCount_ = 0;
}

bool TracingLine::open(const std::string& systemName, std::int32_t baud) {
    const bool ok = inner().open(systemName, baud);
    // Logged whether or not the open succeeded.
    line(isoTimestamp() + " open " + Printable(systemName) + " at " + std::to_string(baud) +
         (ok ? " baud" : " baud: failed"));
    return ok;
}

void TracingLine::close() {
    flushReceived();
    inner().close();
}

void TracingLine::purge() {
    flushReceived();
    inner().purge();
}

void TracingLine::write(const std::uint8_t* data, std::size_t count) {
    ++attempt_;
    std::string text = isoTimestamp() + " TX " + HexBytes(data, count);
    // With no count given, the attempt is left out; with 5, the second write ends "(attempt 2/5,
    // retry)".
    if (attempts_ != 0) {
        text += "  (attempt " + std::to_string(attempt_) + "/" + std::to_string(attempts_) +
                (attempt_ > 1 ? ", retry)" : ")");
    }
    line(text);
    inner().write(data, count);
}

bool TracingLine::readByte(std::uint8_t& out, int budgetMs) {
    const bool got = inner().readByte(out, budgetMs);
    if (!got) {
        const std::string note = "(no byte within " + std::to_string(budgetMs) + " ms)";
        // The bytes already received go out on this same line, followed by the timeout note.
        flushReceived(note.c_str());
        return false;
    }
    if (rxCount_ == 0) {
        rxStamp_ = isoTimestamp();
    }
    // A full buffer is written out, and the byte arriving now begins a new line with its own
    // stamp.
    if (rxCount_ == rx_.size()) {
        flushReceived();
        rxStamp_ = isoTimestamp();
    }
    rx_[rxCount_++] = out;
    return true;
}

void TracingLine::pause(int ms) {
    flushReceived();
    inner().pause(ms);
}

}  // namespace lornit::cli
