// Bus addresses written as on a command line: single addresses and ranges
// separated by commas, "1,5,7-9". lornit-read polls them, lornit-sim serves
// them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lornit {

// The addresses the window can choose (settings.ini BusAddr), and the ones
// the command lines take.
inline constexpr int kMinBusAddress = 0;
inline constexpr int kMaxBusAddress = 128;

struct AddressList {
    std::vector<std::uint8_t> addresses;  // in the order given; empty when refused
    std::string error;                    // why the text was refused
    bool ok() const { return error.empty(); }
};

// Each item is a decimal address from kMinBusAddress to kMaxBusAddress or
// a rising range "a-b" of them. Refused: an empty text or item, anything but
// digits and one dash per item (no blanks, no signs), a falling range, an
// address out of range, and an address listed twice (two devices at one address would
// answer together; a device read twice a round is surely a typing error).
AddressList ParseAddressList(std::string_view text);

}  // namespace lornit
