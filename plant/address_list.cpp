/*
 * Turns an operator's address list such as "1, 4-6" into the sorted bus addresses it names, or
 * into an error text and no list.
 */
#include "address_list.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace lornit::plant {

namespace {

// Accepts only an item that is entirely a decimal number from 0 to kMaxBusAddress; an empty item,
// stray text or a minus sign fails.
std::optional<int> ParseAddress(const std::string& item) {
    int value = -1;
    const char* first = item.data();
    const char* last = first + item.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (item.empty() || ec != std::errc() || end != last || value < 0 || value > kMaxBusAddress) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ParseAddressList(const std::string& text, std::string& error) {
    // A set, so overlapping items and ranges collapse: "3,1-3" gives 1, 2, 3.
    std::set<std::uint8_t> addresses;
    std::size_t pos = 0;
    while (true) {
        const std::size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // Only spaces are trimmed; an item of spaces alone becomes empty and fails, as does an
        // empty item from ",," or a trailing comma.
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        const std::size_t dash = item.find('-');
        const auto from = ParseAddress(item.substr(0, dash));
        // Without a dash the item is one address; with one, "2-4" adds 2, 3 and 4, while "5-" or
        // "-3" fails on its empty side.
        const auto to = dash == std::string::npos ? from : ParseAddress(item.substr(dash + 1));
        if (!from || !to) {
            error = "bad address '" + item + "' in '" + text + "': addresses are 0 to 128, as N or N-M";
            return std::nullopt;
        }
        if (*to < *from) {
            error = "the range '" + item + "' runs backwards";
            return std::nullopt;
        }
        for (int a = *from; a <= *to; ++a) {
            addresses.insert(static_cast<std::uint8_t>(a));
        }
        if (comma == std::string::npos) {
            break;
        }
        pos = comma + 1;
    }
    return std::vector<std::uint8_t>(addresses.begin(), addresses.end());
}

}  // namespace lornit::plant
