// Settings files for the robustness tests of the file alone and of the
// window on it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lornit::test {

inline constexpr std::size_t kHuge = 10u << 20;  // 10 MB, far beyond the size limit

// Deterministic bytes of every value, NUL and line ends included.
inline std::string binaryJunk(std::size_t n) {
    std::string out;
    std::uint32_t x = 0x12345678;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        out.push_back(static_cast<char>(x >> 24));
    }
    return out;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

inline bool hasLine(const std::vector<std::string>& all, const std::string& line) {
    return std::find(all.begin(), all.end(), line) != all.end();
}

}  // namespace lornit::test
