/*
 * Parses the hand-written channel map line by line into sections keyed by line name and address. A
 * section header chooses the device that the following channel lines fill. Each channel line is
 * split on semicolons into name, weight, optional unit and optional rate, and each field is
 * checked by a helper. The first line not understood refuses the whole text, with its line number.
 * Lookup tries the named line's section before the address-only one, and ScaledValue turns a raw
 * count into an exact decimal string from the weight's integer digits.
 */
#include "plant/record/channel_map.h"

#include "device_link/address_list.h"
#include "device_link/printable.h"
#include "settings/given_file.h"

#include <QString>
#include <QStringDecoder>

#include <charconv>
#include <cstdlib>
#include <set>
#include <vector>

namespace lornit::plant {

namespace {

// A map of every channel of every address is some 50 KiB; anything near a
// megabyte is not a map written by hand.
constexpr std::size_t kMaxMapBytes = 1024 * 1024;
// Both label limits count QString units (UTF-16), so a character outside the Basic Multilingual
// Plane uses two of them.
constexpr int kMaxNameChars = 100;
constexpr int kMaxUnitChars = 16;
// weightUnits below 10^18: a 64-bit total times it stays within 128 bits.
constexpr int kMaxWeightDigits = 18;
constexpr int kMaxWeightDecimals = 9;

// Only spaces and tabs are removed; any other blank stays and is judged by the caller.
std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// An empty string is not a number here, which is what refuses ".5" and "5." in the parsers below.
bool AllDigits(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// A whole number from lo to hi written in plain digits (no sign, no blanks).
std::optional<int> SmallNumber(std::string_view s, int lo, int hi) {
    // At most four digits keeps atoi well inside int; leading zeros are accepted, so "0003" is 3
    // and a section "[03]" is the same device as "[3]".
    if (!AllDigits(s) || s.size() > 4) {
        return std::nullopt;
    }
    const int v = std::atoi(std::string(s).c_str());
    return v >= lo && v <= hi ? std::optional<int>(v) : std::nullopt;
}

// What an operator shows in quotes: escaped, as every outside text is.
std::string Shown(std::string_view s) { return "'" + Printable(s) + "'"; }

// A name or a unit: text without control characters, at most `maxChars`.
bool IsLabel(std::string_view s, int maxChars) {
    // The whole text has already passed the UTF-8 check in Parse.
    const QString text = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
    if (text.size() > maxChars) {
        return false;
    }
    for (const QChar c : text) {
        // Only Other_Control is refused, so a tab inside a name or unit refuses the line. An empty
        // label passes, which lets the unit be left out.
        if (c.category() == QChar::Other_Control) {
            return false;
        }
    }
    return true;
}

// "0.01" is 1 / 10^2; only plain decimals with a point, above 0.
bool ParseWeight(std::string_view s, ChannelInfo& out) {
    // Trace "0.01": whole "0", fraction "01", digits "001", with leading zeros stripped "1", so
    // weightUnits is 1 and weightDecimals is 2. For "1.50", weightUnits is 150 and weightDecimals
    // is 2; ScaledValue drops the trailing zero later.
    const std::size_t point = s.find('.');
    const std::string_view whole = s.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
    if (!AllDigits(whole) || (point != std::string_view::npos && !AllDigits(fraction)) ||
        fraction.size() > kMaxWeightDecimals) {
        return false;
    }
    std::string digits = std::string(whole) + std::string(fraction);
    // When every digit is '0', find_first_not_of gives npos and the min erases all of them, so
    // "0.00" is refused below as 0.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty() || digits.size() > kMaxWeightDigits) {
        return false;  // 0, or beyond what the scaled totals can carry exactly
    }
    out.weightUnits = std::stoull(digits);
    out.weightDecimals = static_cast<int>(fraction.size());
    // Not strtod: it reads "0.01" as 0 under a locale with a decimal comma.
    std::from_chars(s.data(), s.data() + s.size(), out.weight);
    return true;
}

// The fastest the channel's input counts: a plain decimal, above 0 and
// not above the device's own limit.
bool ParseMaxRate(std::string_view s, ChannelInfo& out) {
    const std::size_t point = s.find('.');
    const std::string_view whole = s.substr(0, point);
    // "250." is refused: a point needs at least one digit after it.
    if (!AllDigits(whole) || (point != std::string_view::npos && !AllDigits(s.substr(point + 1)))) {
        return false;
    }
    double rate = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), rate);
    // The parse must consume the whole field, and the rate must lie above 0 and not above
    // kDefaultMaxRate.
    if (ec != std::errc() || end != s.data() + s.size() || !(rate > 0) || rate > kDefaultMaxRate) {
        return false;
    }
    out.maxRate = rate;
    return true;
}

}  // namespace

std::optional<ChannelMap> ChannelMap::Parse(std::string_view text, std::string& error) {
    // The text is decoded only to learn whether it is valid UTF-8; the decoded string is thrown
    // away.
    QStringDecoder utf8(QStringDecoder::Utf8);
    (void)QString(utf8(QByteArrayView(text.data(), static_cast<qsizetype>(text.size()))));
    if (utf8.hasError()) {
        error = "not UTF-8 text";
        return std::nullopt;
    }
    // The byte order mark is itself valid UTF-8, so it is removed only after that check.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);  // a byte order mark, as some editors write
    }
    ChannelMap map;
    DeviceChannels* section = nullptr;
    std::set<int> channelsSeen;
    // Every physical line is counted, blanks and comments included, so an error names the line an
    // editor shows.
    int number = 0;
    const auto fail = [&](const std::string& what) {
        error = "line " + std::to_string(number) + ": " + what;
        return std::nullopt;
    };
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is taken whole; a final newline ends the loop without an
        // extra empty line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        line = Trimmed(line);
        // A comment is a whole line starting with ';' or '#'; text after a section's ']' or after
        // a channel's fields is not taken as a comment.
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            if (line.back() != ']') {
                return fail("a section is [address] or [line/address]: " + Shown(line));
            }
            // "[ hall-2 / 5 ]" gives the line name "hall-2" and the address "5"; without a slash
            // the line name stays empty and the section applies on any line.
            const std::string_view inside = Trimmed(line.substr(1, line.size() - 2));
            const std::size_t slash = inside.find('/');
            const std::string lineName =
                slash == std::string_view::npos ? std::string() : std::string(Trimmed(inside.substr(0, slash)));
            const std::string_view addressText =
                Trimmed(slash == std::string_view::npos ? inside : inside.substr(slash + 1));
            if (slash != std::string_view::npos && !IsLineName(lineName)) {
                return fail("a line's name is one topic level (no '/', '+', '#', blanks or control characters): " +
                            Shown(lineName));
            }
            const std::optional<int> address = SmallNumber(addressText, kMinBusAddress, kMaxBusAddress);
            if (!address) {
                return fail("the address must be a whole number from " + std::to_string(kMinBusAddress) + " to " +
                            std::to_string(kMaxBusAddress) + ": " + Shown(line));
            }
            // "[3]" and "[hall-2/3]" have different keys and may both appear; repeating the same
            // key is refused.
            const auto [it, fresh] = map.devices_.try_emplace({lineName, *address});
            if (!fresh) {
                return fail("the device " + Shown(line) + " is named twice");
            }
            // std::map nodes do not move on later insertions, so this pointer stays valid while
            // other sections are added.
            section = &it->second;
            // Duplicate channel numbers are checked within one section only.
            channelsSeen.clear();
            continue;
        }
        // Only the first '=' separates the key, so later '=' characters belong to the fields.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            return fail("neither a [section], a 'channel = name; weight; unit' line nor a comment: " + Shown(line));
        }
        const std::string_view key = Trimmed(line.substr(0, equals));
        const std::optional<int> channel = SmallNumber(key, 1, kChannels);
        if (!channel) {
            return fail("unknown key " + Shown(key) + ": a key is a channel number from 1 to 16");
        }
        if (section == nullptr) {
            return fail("channel " + std::to_string(*channel) + " before the first [address] section");
        }
        if (!channelsSeen.insert(*channel).second) {
            return fail("channel " + std::to_string(*channel) + " is named twice in its section");
        }
        std::vector<std::string_view> fields;
        std::string_view rest = line.substr(equals + 1);
        // Every ';' splits, so a name cannot contain one. "a; 1;" gives the fields "a", "1" and
        // "", an empty unit.
        for (std::size_t semicolon; (semicolon = rest.find(';')) != std::string_view::npos;) {
            fields.push_back(Trimmed(rest.substr(0, semicolon)));
            rest.remove_prefix(semicolon + 1);
        }
        fields.push_back(Trimmed(rest));
        if (fields.size() < 2 || fields.size() > 4) {
            return fail("a channel is 'name; weight; unit; most counts per second' (the unit and the rate may be "
                        "left out): " + Shown(line));
        }
        ChannelInfo info;
        if (fields[0].empty() || !IsLabel(fields[0], kMaxNameChars)) {
            return fail("a name is 1 to " + std::to_string(kMaxNameChars) +
                        " characters without control characters: " + Shown(fields[0]));
        }
        if (!ParseWeight(fields[1], info)) {
            return fail("the weight must be a decimal number above 0 written with a point, at most " +
                        std::to_string(kMaxWeightDecimals) + " decimals and " + std::to_string(kMaxWeightDigits) +
                        " digits, such as 0.01: " + Shown(fields[1]));
        }
        const std::string_view unit = fields.size() >= 3 ? fields[2] : std::string_view();
        // The rate is checked before the unit, so a line wrong in both reports the rate.
        if (fields.size() == 4 && !ParseMaxRate(fields[3], info)) {
            return fail("the most counts per second must be a decimal number above 0 and at most " +
                        std::to_string(static_cast<long>(kDefaultMaxRate)) + " written with a point, such as 250: " +
                        Shown(fields[3]));
        }
        if (!IsLabel(unit, kMaxUnitChars)) {
            return fail("a unit is at most " + std::to_string(kMaxUnitChars) +
                        " characters without control characters: " + Shown(unit));
        }
        info.name = std::string(fields[0]);
        info.unit = std::string(unit);
        // Channels a section does not name keep the ChannelInfo defaults.
        info.mapped = true;
        (*section)[static_cast<std::size_t>(*channel - 1)] = std::move(info);
    }
    return map;
}

std::optional<ChannelMap> ChannelMap::Read(const std::string& path, std::string& error) {
    // The size bound keeps anything near a megabyte from being read as a map.
    const GivenFile file = ReadGivenFile(path, kMaxMapBytes);
    if (file.state != GivenFileState::Readable) {
        error = file.problem;
        return std::nullopt;
    }
    return Parse(file.text, error);
}

// The exact line's section is tried first, then the address-only one; for line "" both lookups ask
// the same key.
DeviceChannels ChannelMap::channels(const std::string& line, int address) const {
    auto it = devices_.find({line, address});
    if (it == devices_.end()) {
        it = devices_.find({std::string(), address});
    }
    // A copy is returned; with neither section present, the array is default-constructed.
    return it == devices_.end() ? DeviceChannels{} : it->second;
}

bool AnyMapped(const DeviceChannels& channels) {
    for (const ChannelInfo& c : channels) {
        if (c.mapped) {
            return true;
        }
    }
    return false;
}

// Example: 5 counts of weight 0.05 (5 units, 2 decimals) give 25. The loop pads the digits to
// "520", which reversed is "025"; the point falls after one digit, giving "0.25".
std::string ScaledValue(std::uint64_t count, const ChannelInfo& channel) {
    // Up to 2^64 counts times a weight below 10^18: within 128 bits.
    __extension__ typedef unsigned __int128 Wide;
    Wide v = static_cast<Wide>(count) * channel.weightUnits;
    // The digits, last first, with at least one before the point.
    std::string digits;
    do {
        digits += static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0 || static_cast<int>(digits.size()) <= channel.weightDecimals);
    const std::string all(digits.rbegin(), digits.rend());
    const std::size_t point = all.size() - static_cast<std::size_t>(channel.weightDecimals);
    const std::string out = all.substr(0, point);
    std::string fraction = all.substr(point);
    // Trailing zeros go: 3 counts of "1.50" give 450, written "4.5", and 200 counts of "0.01" give
    // "2".
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    return fraction.empty() ? out : out + "." + fraction;
}

}  // namespace lornit::plant
