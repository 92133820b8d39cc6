// The device's texts are 8-bit Windows-1251 (the code page of the Russian
// Windows the device was made for). The simulator takes its texts in UTF-8
// and stores them the way the device would.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lornit::sim {

// UTF-8 to Windows-1251 bytes. Empty optional when the input is not valid
// UTF-8 or holds a character that Windows-1251 cannot express.
std::optional<std::string> encodeWin1251(std::string_view utf8);

}  // namespace lornit::sim
