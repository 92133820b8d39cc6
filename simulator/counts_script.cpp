/*
 * Serialises the simulator's record of what each device truly counted as JSON lines, and works out
 * the counts a Glitch event makes one reply show. TruthLines builds each line by hand, using
 * jsonText for the device's texts and jsonArray for every channel array.
 */
#include "simulator/counts_script.h"

#include "device_link/Umod07.h"

#include <cstdio>

namespace lornit::sim {

namespace {

std::string jsonText(const std::string& win1251) {
    const std::string utf8 = DecodeWin1251(win1251).toStdString();
    std::string out = "\"";
    for (const char ch : utf8) {
        const auto u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

template <class Values>
std::string jsonArray(const Values& values) {
    std::string out = "[";
    for (const auto v : values) {
        // A comma goes before every element but the first: the first is the only one that finds
        // out holding just "[". For example {1,2} gives "[1,2]".
        out += (out.size() > 1 ? "," : "") + std::to_string(v);
    }
    return out + "]";
}

}  // namespace

// Only channels whose bit is set in `channels` change; the rest keep the true counts. Down wraps
// modulo 2^32, so 3 Down by 5 shows 4294967294.
Counts Glitched(const Counts& counts, const CountsEvent& glitch) {
    Counts shown = counts;
    for (std::size_t c = 0; c < shown.size(); ++c) {
        if (!glitch.covers(c)) {
            continue;
        }
        switch (glitch.change) {
            case CountsEvent::Change::Down: shown[c] -= glitch.value; break;  // wraps like the counter
            case CountsEvent::Change::Up: shown[c] += glitch.value; break;
            case CountsEvent::Change::To: shown[c] = glitch.value; break;
        }
    }
    return shown;
}

std::string TruthLines(std::uint8_t address, const std::vector<DeviceTruth>& truth) {
    std::string out;
    for (const DeviceTruth& t : truth) {
        std::string segments = "[";
        for (const Increase& s : t.segments) {
            segments += (segments.size() > 1 ? "," : "") + jsonArray(s);
        }
        segments += "]";
        std::string resets = "[";
        for (const ResetTruth& r : t.resets) {
            resets += std::string(resets.size() > 1 ? "," : "") + "{\"request\":" + std::to_string(r.request) +
                      ",\"counts\":" + jsonArray(r.counts) + ",\"unread\":" + jsonArray(r.unread) + "}";
        }
        resets += "]";
        // All lines carry the same bus address, since the truths passed in are those of one
        // simulated device.
        out += "{\"address\":" + std::to_string(address) + ",\"id\":" + jsonText(t.idText) +
               ",\"version\":" + jsonText(t.versionText) + ",\"first_request\":" + std::to_string(t.firstRequest) +
               ",\"last_request\":" + std::to_string(t.lastRequest) +
               ",\"whole_replies\":" + std::to_string(t.wholeReplies) + ",\"last_counts\":" + jsonArray(t.lastShown) +
               ",\"increase\":" + jsonArray(t.increase) +
               ",\"segments\":" + segments + ",\"resets\":" + resets + "}\n";
    }
    return out;
}

}  // namespace lornit::sim
