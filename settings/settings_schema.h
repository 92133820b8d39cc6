// settings.ini as the window writes it and every program reads it: the
// section and key names, their defaults and what the numbers stand for.
// Operators' files hold these names, so none is ever renamed.
//
//   [Global]
//   ComPort=1      the port list's COM number (1 = COM1)
//   Speed=0        index into kLineSpeeds (0 = 9600 baud)
//   BusAddr=0      the bus address, 0 to 128
//   [Ports]
//   COM1=/dev/ttyUSB0   the device a COM number stands for on this machine
#pragma once

#include "device_link/address_list.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kGlobalSection = "Global";
inline constexpr const char* kComPortKey = "ComPort";
inline constexpr const char* kSpeedKey = "Speed";
inline constexpr const char* kBusAddrKey = "BusAddr";
inline constexpr std::int32_t kDefaultComPort = 1;
inline constexpr std::int32_t kDefaultSpeedIndex = 0;
inline constexpr std::int32_t kDefaultBusAddr = 0;

// The speed list: Speed holds the index of the chosen line speed.
inline constexpr std::array<std::int32_t, 2> kLineSpeeds = {9600, 19200};
inline constexpr std::int32_t kDefaultLineSpeed = kLineSpeeds[kDefaultSpeedIndex];

// The speed at list index `index`; nothing when the index chooses none.
constexpr std::optional<std::int32_t> LineSpeedAt(std::int64_t index) {
    if (index < 0 || index >= static_cast<std::int64_t>(kLineSpeeds.size())) {
        return std::nullopt;
    }
    return kLineSpeeds[static_cast<std::size_t>(index)];
}

constexpr bool IsLineSpeed(std::int64_t baud) {
    for (const std::int32_t speed : kLineSpeeds) {
        if (baud == speed) {
            return true;
        }
    }
    return false;
}

// BusAddr ranges over lornit::kMinBusAddress to lornit::kMaxBusAddress
// (address_list.h), the addresses the command lines take as well.

// The COM numbers a port can be named by (COM1 to COM255), and the ones the
// window's port list offers (COM1 to COM6).
inline constexpr int kFirstComPort = 1;
inline constexpr int kLastComPort = 255;
inline constexpr int kWindowComPorts = 6;

// [Ports]: one key per COM number, named as the port is ("COM7").
inline constexpr const char* kPortsSection = "Ports";
inline std::string ComPortName(int number) { return "COM" + std::to_string(number); }

// The number of a port named as the port list names it: "COM" in any case
// and one to three digits ("COM7", "com255"). Nothing for any other name, a
// device path among them; the range is the caller's to check.
inline std::optional<int> ComPortNumber(std::string_view name) {
    if (name.size() < 4 || name.size() > 6) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if ((name[i] & ~0x20) != "COM"[i]) {
            return std::nullopt;
        }
    }
    int n = 0;
    for (const char c : name.substr(3)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        n = n * 10 + (c - '0');
    }
    return n;
}
