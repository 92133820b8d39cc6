// The text of a settings file, apart from the file: looking a key up, and
// the text with one key written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The value of `key` in `section` as a reader of the file sees it: sections
// and keys match without regard to ASCII case, the first of duplicate keys
// (across duplicate sections too) is the one read, and the text ends at a NUL
// byte. Nothing when the section or key is missing.
std::optional<std::string> IniTextValue(std::string_view text, std::string_view section,
                                        std::string_view key);

// `text` with `key` in `section` set to `value`: the first matching key is
// changed in place and keeps its spelling; a missing key is added at the end
// of its section, a missing section at the end of the text. Every other
// section, key and comment line is kept, in its order; the layout around
// them is made regular (lines end in '\n', "key=value" without blanks, blank
// lines before sections and before comments attached to a key; a blank line
// first when the text would otherwise open with a key whose name starts with
// the bytes of a byte order mark, which a reader would take for one), so a
// second write changes nothing but the value.
//
// Nothing (a refusal) when the text holds a line that could not be placed:
// a NUL byte, or a line that is neither blank, a comment (';' or '#'), a
// section "[name]" nor a key "name=value". Nothing, too, when the section,
// key or value could not be read back as written (empty names, line breaks,
// a '=' in a key, a ']' in a section, blanks at either end).
std::optional<std::string> IniTextWithValue(std::string_view text, std::string_view section,
                                            std::string_view key, std::string_view value);
