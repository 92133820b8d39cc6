/*
 * Builds the trace names of block requests; the status block {0x22, 4} gives "ReadRegisters 0x22
 * x4".
 */
#include "device_link/protocol.h"

#include <cstdio>

namespace lornit::protocol {

std::string RequestName(MemoryBlock block) {
    // Forty characters hold the longest possible name, "ReadMemory 0xFFFF x255", with room to
    // spare.
    char text[40];
    std::snprintf(text, sizeof text, "ReadMemory 0x%04X x%u", static_cast<unsigned>(block.start),
                  static_cast<unsigned>(block.bytes));
    return text;
}

std::string RequestName(RegisterBlock block) {
    char text[40];
    std::snprintf(text, sizeof text, "ReadRegisters 0x%02X x%u", static_cast<unsigned>(block.first),
                  static_cast<unsigned>(block.bytes));
    return text;
}

}  // namespace lornit::protocol
