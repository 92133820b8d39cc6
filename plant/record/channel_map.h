// The channel map (--channels FILE): what each channel of each device
// measures, a name, a unit and what one count is worth in it, so that every
// output can carry the value in the plant's units beside the raw total. The
// file is written by hand; its format is in docs/channel-map.md:
//
//   [3]                  ; the device at address 3, on any line
//   1 = Water in; 0.01; m³
//   [hall-2/5]           ; the device at address 5 of line hall-2 only
//   16 = Parts; 1
//
// Everything in it is checked before the first request goes to the line; a
// line that is not understood is refused with its number.
#pragma once

#include "plant/record/reading_record.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lornit::plant {

using DeviceChannels = std::array<ChannelInfo, kChannels>;

class ChannelMap {
public:
    // The map a text describes; nothing, with `error` set to "line N: what",
    // when a line is not understood.
    static std::optional<ChannelMap> Parse(std::string_view text, std::string& error);
    // The map in the file `path` (read as every file given by name is);
    // nothing, with `error` set, when it cannot be read or parsed.
    static std::optional<ChannelMap> Read(const std::string& path, std::string& error);

    // The channels of the device at `address` of `line`: its section
    // "[line/address]" when the map has one, else "[address]", else all
    // unmapped.
    DeviceChannels channels(const std::string& line, int address) const;
    bool empty() const { return devices_.empty(); }

private:
    // Keyed by line ("" for a section that names no line) and address.
    std::map<std::pair<std::string, int>, DeviceChannels> devices_;
};

// Whether any channel of `channels` is mapped.
bool AnyMapped(const DeviceChannels& channels);

// `count` counts of `channel` in its unit, exact to the weight's last
// decimal and written without trailing zeros: 12345 counts of 0.01 are
// "123.45", 12300 are "123".
std::string ScaledValue(std::uint64_t count, const ChannelInfo& channel);

}  // namespace lornit::plant
