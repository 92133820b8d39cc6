// Frames as people read them: bytes in two upper-case hex digits, separated
// by single blanks ("55 01 FE 00 00 00 AB"). lornit-read's trace and
// lornit-sim's request log write them the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lornit {

std::string HexBytes(const std::uint8_t* data, std::size_t count);

}  // namespace lornit
