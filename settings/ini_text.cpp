#include "settings/ini_text.h"

// SimpleIni is used header-only, on 8-bit text, to read: this is the one
// translation unit that includes it, so its template bodies are compiled here
// (Debian's header keeps them behind SI_IMPLEMENTATION), and no
// wide-character converter is needed. Writes are done here line by line:
// a round trip through SimpleIni loses comments it cannot attach to an entry
// and merges duplicate sections.
#define SI_IMPLEMENTATION
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include <algorithm>
#include <vector>

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isCommentStart(char c) { return c == ';' || c == '#'; }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Names compare as in Windows ini files: ASCII letters without case.
bool sameName(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Case-insensitive sections and keys; several values of one key are kept
// (the first is the one read, as Windows does).
class SettingsIni : public CSimpleIniA {
public:
    SettingsIni() : CSimpleIniA(/*a_bIsUtf8=*/false, /*a_bMultiKey=*/true, /*a_bMultiLine=*/false) {
        SetSpaces(false);
    }
};

// One section header or key line, with the comment block before it.
struct Entry {
    std::vector<std::string_view> comment;  // comment lines; empty ones are blank lines between them
    bool isSection = false;
    std::string_view name;
    std::string value;
};

struct Parsed {
    bool byteOrderMark = false;
    std::vector<std::string_view> fileComment;  // the block the text opens with
    std::vector<Entry> entries;
    std::vector<std::string_view> trailing;  // comments after the last entry
};

// Lines end at "\r\n", '\r' or '\n', as the reader has them. Nothing when a
// line is none of the four kinds the reader keeps.
std::optional<Parsed> parse(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    Parsed p;
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        p.byteOrderMark = true;
        text.remove_prefix(kByteOrderMark.size());
    }
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = start;
        while (end < text.size() && !isLineEnd(text[end])) ++end;
        lines.push_back(text.substr(start, end - start));
        if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++end;
        start = end + 1;
    }

    // The lines that open the text with a comment character in their first
    // column are the file's own comment, set apart by blank lines, unless
    // they lead straight into an entry: then they are that entry's comment.
    // Blank lines before it do not count: the rewrite drops them, and the
    // next write must see the same opening comment as this one.
    std::vector<std::string_view> block;
    std::size_t i = 0;
    while (i < lines.size() && trimmed(lines[i]).empty()) {
        ++i;
    }
    while (i < lines.size() && !lines[i].empty() && isCommentStart(lines[i][0])) {
        block.push_back(lines[i]);
        ++i;
    }
    if (i == lines.size() || trimmed(lines[i]).empty() || isCommentStart(trimmed(lines[i])[0])) {
        p.fileComment = std::move(block);
        block.clear();
    }

    std::size_t blanks = 0;
    for (; i < lines.size(); ++i) {
        const std::string_view t = trimmed(lines[i]);
        if (t.empty()) {
            if (!block.empty()) ++blanks;
            continue;
        }
        if (isCommentStart(t[0])) {
            if (!block.empty()) block.insert(block.end(), blanks, std::string_view());
            blanks = 0;
            // Leading blanks go; the rest of the line stays as it was.
            std::string_view line = lines[i];
            while (isBlank(line.front())) line.remove_prefix(1);
            block.push_back(line);
            continue;
        }
        Entry e;
        if (t[0] == '[') {
            if (t.find(']') != t.size() - 1) return std::nullopt;
            e.isSection = true;
            e.name = trimmed(t.substr(1, t.size() - 2));
        } else {
            const std::size_t eq = t.find('=');
            if (eq == std::string_view::npos || eq == 0) return std::nullopt;
            e.name = trimmed(t.substr(0, eq));
            e.value = std::string(trimmed(t.substr(eq + 1)));
        }
        e.comment = std::move(block);
        block.clear();
        blanks = 0;
        p.entries.push_back(std::move(e));
    }
    p.trailing = std::move(block);

    // A first comment block with a blank line in it is written out at the
    // top of the file, where the next read takes its lines up to that blank
    // as the file's own comment. Taking them so now keeps a second write
    // from changing the layout.
    if (p.fileComment.empty()) {
        std::vector<std::string_view>& first = p.entries.empty() ? p.trailing : p.entries.front().comment;
        const auto gap = std::find(first.begin(), first.end(), std::string_view());
        if (gap != first.end()) {
            p.fileComment.assign(first.begin(), gap);
            const auto rest = std::find_if(gap, first.end(), [](std::string_view l) { return !l.empty(); });
            first.erase(first.begin(), rest);
        }
    }
    return p;
}

void appendLines(std::string& out, const std::vector<std::string_view>& lines) {
    for (const std::string_view line : lines) {
        out.append(line);
        out.push_back('\n');
    }
}

// The layout SimpleIni writes, so that files written before keep theirs:
// two blank lines before every section but the first, one before a key's
// comment, none elsewhere.
std::string render(const Parsed& p) {
    std::string out;
    if (p.byteOrderMark) out.append(kByteOrderMark);
    const std::size_t bodyStart = out.size();
    appendLines(out, p.fileComment);
    bool separate = !p.fileComment.empty();
    for (std::size_t i = 0; i < p.entries.size(); ++i) {
        const Entry& e = p.entries[i];
        if (e.isSection) {
            if (!e.comment.empty()) {
                if (separate) out.append("\n\n");
                appendLines(out, e.comment);
                separate = false;
            }
            if (separate) out.append("\n\n");
            out.push_back('[');
            out.append(e.name);
            out.append("]\n");
            separate = true;
            continue;
        }
        if (i == 0) {
            // Keys before any section header.
            if (separate) out.append("\n\n");
            separate = true;
        }
        if (!e.comment.empty()) {
            out.push_back('\n');
            appendLines(out, e.comment);
        }
        out.append(e.name);
        out.push_back('=');
        out.append(e.value);
        out.push_back('\n');
    }
    appendLines(out, p.trailing);
    // The reader takes the bytes of a byte order mark as one only at the very
    // start of the text (once). A key whose name opens with them was read
    // whole where it stood, after a blank line or a mark of the file's own;
    // moved to the start it would lose them, so a blank line keeps it off.
    if (!p.byteOrderMark && out.compare(bodyStart, kByteOrderMark.size(), kByteOrderMark) == 0) {
        out.insert(out.begin(), '\n');
    }
    return out;
}

bool hasAny(std::string_view s, std::string_view chars) {
    return s.find_first_of(chars) != std::string_view::npos;
}

bool unpadded(std::string_view s) { return trimmed(s).size() == s.size(); }

// Whether the three can be written so that a reader finds exactly them.
bool storable(std::string_view section, std::string_view key, std::string_view value) {
    using namespace std::string_view_literals;
    const std::string_view breaks("\r\n\0", 3);
    return !section.empty() && unpadded(section) && !hasAny(section, breaks) && !hasAny(section, "]"sv) &&
           !key.empty() && unpadded(key) && !hasAny(key, breaks) && !hasAny(key, "="sv) &&
           !isCommentStart(key[0]) && key[0] != '[' &&  //
           unpadded(value) && !hasAny(value, breaks);
}

}  // namespace

std::optional<std::string> IniTextValue(std::string_view text, std::string_view section,
                                        std::string_view key) {
    try {
        SettingsIni ini;
        if (ini.LoadData(text.data(), text.size()) < 0) return std::nullopt;
        const char* v = ini.GetValue(std::string(section).c_str(), std::string(key).c_str(), nullptr);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<std::string> IniTextWithValue(std::string_view text, std::string_view section,
                                            std::string_view key, std::string_view value) {
    if (!storable(section, key, value)) return std::nullopt;
    std::optional<Parsed> p = parse(text);
    if (!p) return std::nullopt;
    std::vector<Entry>& entries = p->entries;

    // Keys before the first header belong to no section, so never to this one.
    std::optional<std::size_t> firstSection;  // the first header of the section
    std::optional<std::size_t> endOfFirst;     // just past that section's last line
    bool inside = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (e.isSection) {
            inside = sameName(e.name, section);
            if (inside && !firstSection) firstSection = i;
        } else if (inside && sameName(e.name, key)) {
            e.value = std::string(value);
            return render(*p);
        }
        if (firstSection && !endOfFirst && i > *firstSection && e.isSection) endOfFirst = i;
    }
    Entry added;
    added.name = key;
    added.value = std::string(value);
    if (firstSection) {
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(endOfFirst.value_or(entries.size())),
                       std::move(added));
    } else {
        Entry header;
        header.isSection = true;
        header.name = section;
        entries.push_back(std::move(header));
        entries.push_back(std::move(added));
    }
    return render(*p);
}
