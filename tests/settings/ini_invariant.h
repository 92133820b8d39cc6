// What a write of one key must keep, told apart from the writer's own
// parsing: shared by the unit tests and the fuzz target.
#pragma once

#include "settings/ini_text.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace lornit::test {

struct IniLines {
    bool placeable = true;  // every line is blank, a comment, a section or a key
    std::vector<std::string> comments;  // trimmed
    std::vector<std::string> sections;  // lower-case names
    std::vector<std::tuple<std::string, std::string, std::string>> keys;  // section, key (lower case), value
};

inline std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

inline std::string_view blankTrimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

inline IniLines SplitIni(std::string_view text) {
    IniLines out;
    if (text.find('\0') != std::string_view::npos) out.placeable = false;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::string section;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view t = blankTrimmed(text.substr(start, end - start));
        start = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
        if (t.empty()) continue;
        if (t[0] == ';' || t[0] == '#') {
            out.comments.emplace_back(t);
        } else if (t[0] == '[' && t.find(']') == t.size() - 1) {
            section = lowered(blankTrimmed(t.substr(1, t.size() - 2)));
            out.sections.push_back(section);
        } else if (const auto eq = t.find('='); t[0] != '[' && eq != std::string_view::npos && eq > 0) {
            out.keys.emplace_back(section, lowered(blankTrimmed(t.substr(0, eq))),
                                  std::string(blankTrimmed(t.substr(eq + 1))));
        } else {
            out.placeable = false;
        }
    }
    return out;
}

template <typename T>
bool sameItems(std::vector<T> a, std::vector<T> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

// Empty when `after`, the result of writing `value` to `key` in `section`
// of `before`, keeps every comment, section and other value exactly once,
// reads as written and settles (the same write again changes nothing);
// otherwise what broke.
inline std::string CheckOneKeyWrite(std::string_view before, std::string_view after,
                                    std::string_view section, std::string_view key,
                                    std::string_view value) {
    const IniLines was = SplitIni(before);
    const IniLines is = SplitIni(after);
    if (!is.placeable) return "the written text holds a line a reader drops";
    if (!sameItems(was.comments, is.comments)) return "a comment was lost, added or doubled";

    const std::string s = lowered(section), k = lowered(key);
    std::vector<std::string> sections = was.sections;
    if (std::find(sections.begin(), sections.end(), s) == sections.end()) sections.push_back(s);
    if (!sameItems(sections, is.sections)) return "a section was lost, added or doubled";

    auto keys = was.keys;
    const auto first = std::find_if(keys.begin(), keys.end(), [&](const auto& e) {
        return std::get<0>(e) == s && std::get<1>(e) == k;
    });
    if (first != keys.end()) {
        std::get<2>(*first) = std::string(value);
    } else {
        keys.emplace_back(s, k, std::string(value));
    }
    if (!sameItems(keys, is.keys)) return "a key or value was lost, added, doubled or changed";

    if (IniTextValue(after, section, key) != std::optional<std::string>(value)) {
        return "the written key does not read as written";
    }
    for (const auto& [sec, name, v] : was.keys) {
        if (sec == s && name == k) continue;
        if (IniTextValue(before, sec, name) != IniTextValue(after, sec, name)) {
            return "another key reads differently: [" + sec + "] " + name;
        }
    }
    if (IniTextWithValue(after, section, key, value) != std::optional<std::string>(after)) {
        return "the same write again changed the layout";
    }
    return {};
}

}  // namespace lornit::test
