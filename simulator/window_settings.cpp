#include "window_settings.h"

#include <algorithm>

namespace lornit::sim {

namespace {
// The window's section, keys and defaults, and the ranges of its controls:
// the address edit keeps 0..128, the speed list holds 9600 and 19200.
constexpr const char* kGlobal = "Global";
constexpr std::int32_t kAddressMin = 0;
constexpr std::int32_t kAddressMax = 128;
constexpr int kSpeeds[] = {9600, 19200};
}  // namespace

WindowLineSettings readWindowLineSettings(const TIniFile& settings) {
    WindowLineSettings s;
    // The edit clamps what it is given, so 1000000000 shows as 128 and -3 as 0.
    s.address = static_cast<std::uint8_t>(
        std::clamp(settings.ReadInteger(kGlobal, "BusAddr", 0), kAddressMin, kAddressMax));
    const std::int32_t speed = settings.ReadInteger(kGlobal, "Speed", 0);
    s.speedSelected = speed >= 0 && speed < static_cast<std::int32_t>(std::size(kSpeeds));
    if (s.speedSelected) {
        s.baud = kSpeeds[speed];
    }
    return s;
}

void writePortMapping(TIniFile& settings, int comPort, const std::string& device) {
    settings.WriteString("Ports", "COM" + std::to_string(comPort), device);
}

}  // namespace lornit::sim
