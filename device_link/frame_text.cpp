/*
 * Writes each byte as two upper-case hex digits, high nibble first, with single blanks between, so
 * 0xAB becomes "AB".
 */
#include "device_link/frame_text.h"

namespace lornit {

std::string HexBytes(const std::uint8_t* data, std::size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) {
            s += ' ';
        }
        s += kDigits[data[i] >> 4];
        s += kDigits[data[i] & 0x0F];
    }
    return s;
}

}  // namespace lornit
