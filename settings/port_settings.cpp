/*
 * Reads the [Ports] section through TIniFile, collecting each COMn key with a non-empty device
 * name into a TPortMap.
 */
#include "settings/port_settings.h"

std::optional<std::string> ReadPortName(const TIniFile& settings, int number) {
    std::string device = settings.ReadString(kPortsSection, ComPortName(number), std::string());
    // A missing key gives the empty default, so missing and empty values both give nothing.
    if (device.empty()) {
        return std::nullopt;
    }
    return device;
}

TPortMap ReadPortMap(const TIniFile& settings) {
    TPortMap ports;
    // Both bounds are inclusive, and each ReadString loads the file afresh.
    for (int n = kFirstComPort; n <= kWindowComPorts; ++n) {
        if (auto device = ReadPortName(settings, n)) {
            ports[n] = std::move(*device);
        }
    }
    return ports;
}
