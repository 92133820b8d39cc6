/*
 * Turns a command-line address text into an ordered list of bus addresses, and refuses the whole
 * text at its first bad item. Items split at commas and then at their first dash; parseAddress
 * checks each end, and a seen-table catches repeats across items and inside ranges.
 */
#include "device_link/address_list.h"

#include <algorithm>
#include <array>
#include <optional>

namespace lornit {

namespace {

// At most three digits keep v at 999 or below before the range check, so the sum cannot overflow.
std::optional<int> parseAddress(std::string_view s) {
    if (s.empty() || s.size() > 3 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    int v = 0;
    for (const char c : s) {
        v = v * 10 + (c - '0');
    }
    if (v < kMinBusAddress || v > kMaxBusAddress) {
        return std::nullopt;
    }
    return v;
}

AddressList refuse(std::string message) { return AddressList{{}, std::move(message)}; }

}  // namespace

AddressList ParseAddressList(std::string_view text) {
    const std::string bad = "needs addresses from " + std::to_string(kMinBusAddress) + " to " +
                            std::to_string(kMaxBusAddress) +
                            " and ranges like 1,5,7-9, not '" + std::string(text) + "'";
    if (text.empty()) {
        return refuse(bad);
    }
    AddressList list;
    std::array<bool, kMaxBusAddress + 1> seen{};
    std::size_t pos = 0;
    // Looping while pos equals size yields an empty item after a trailing comma, so "1," is
    // refused.
    while (pos <= text.size()) {
        const std::size_t comma = std::min(text.find(',', pos), text.size());
        const std::string_view item = text.substr(pos, comma - pos);
        const std::size_t dash = item.find('-');
        const auto first = parseAddress(item.substr(0, dash));
        // A second dash stays in the upper half and fails there as a non-digit.
        const auto last = dash == std::string_view::npos ? first : parseAddress(item.substr(dash + 1));
        if (!first || !last) {
            return refuse(bad);
        }
        if (*last < *first) {
            return refuse("has a falling range '" + std::string(item) + "'");
        }
        for (int a = *first; a <= *last; ++a) {
            if (seen[static_cast<std::size_t>(a)]) {
                return refuse("lists address " + std::to_string(a) + " twice");
            }
            seen[static_cast<std::size_t>(a)] = true;
            list.addresses.push_back(static_cast<std::uint8_t>(a));
        }
        pos = comma + 1;
    }
    return list;
}

}  // namespace lornit
