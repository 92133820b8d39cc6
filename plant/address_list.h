// Bus addresses given as a list on the command line: "1,5,7-9".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lornit::plant {

inline constexpr int kMaxBusAddress = 128;

// Parses a comma-separated list of addresses and ranges ("1,5,7-9") into
// ascending addresses without repeats. Returns nothing, with `error` set,
// for an empty item, a reversed range, text that is not a number or an
// address outside 0..128.
std::optional<std::vector<std::uint8_t>> ParseAddressList(const std::string& text, std::string& error);

}  // namespace lornit::plant
