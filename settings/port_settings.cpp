#include "port_settings.h"

TPortMap ReadPortMap(const TIniFile& settings) {
    TPortMap ports;
    for (int n = 1; n <= 6; ++n) {
        const std::string device = settings.ReadString("Ports", "COM" + std::to_string(n), std::string());
        if (!device.empty()) {
            ports[n] = device;
        }
    }
    return ports;
}
