/*
 * Turns free text into one MQTT topic level, and accepts a line name only if it already is one.
 */
#include "plant/record/reading_record.h"

namespace lornit::plant {

// Example: "/dev//ttyUSB 0" loses "/dev/", then the leading '/', giving "ttyUSB_0". Text left
// empty becomes "_".
std::string TopicLevel(const std::string& text) {
    std::string s = text;
    if (s.rfind("/dev/", 0) == 0) {
        s.erase(0, 5);
    }
    while (!s.empty() && s.front() == '/') {
        s.erase(0, 1);
    }
    for (char& c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '+' || c == '#' || c == ' ' || u < 0x20 || u == 0x7F) {
            c = '_';
        }
    }
    return s.empty() ? std::string("_") : s;
}

bool IsLineName(const std::string& name) {
    return !name.empty() && TopicLevel(name) == name;
}

}  // namespace lornit::plant
