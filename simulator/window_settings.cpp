#include "simulator/window_settings.h"

#include <algorithm>

namespace lornit::sim {

WindowLineSettings readWindowLineSettings(const TIniFile& settings) {
    WindowLineSettings s;
    // The edit clamps what it is given, so 1000000000 shows as 128 and -3 as 0.
    s.address = static_cast<std::uint8_t>(
        std::clamp(settings.ReadInteger(kGlobalSection, kBusAddrKey, kDefaultBusAddr),
                   std::int32_t{kMinBusAddress}, std::int32_t{kMaxBusAddress}));
    const std::optional<std::int32_t> speed =
        LineSpeedAt(settings.ReadInteger(kGlobalSection, kSpeedKey, kDefaultSpeedIndex));
    s.speedSelected = speed.has_value();
    if (speed) {
        s.baud = *speed;
    }
    return s;
}

void writePortMapping(TIniFile& settings, int comPort, const std::string& device) {
    settings.WriteString(kPortsSection, ComPortName(comPort), device);
}

}  // namespace lornit::sim
