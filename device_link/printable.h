// Every text that comes from outside the program (a device's texts, a port
// name from the settings file, a path on the command line) passes through
// here before it reaches a terminal, a log or a journal: control characters
// and the backslash become \xHH escapes, so such a text can neither move the
// cursor, retitle or clear the terminal, nor forge a line of its own.
#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace lornit {

QString Printable(const QString& text);
// The same for UTF-8 bytes (invalid sequences show as U+FFFD).
std::string Printable(std::string_view utf8);
inline std::string Printable(const char* utf8) { return Printable(std::string_view(utf8)); }
inline std::string Printable(const std::string& utf8) { return Printable(std::string_view(utf8)); }

}  // namespace lornit
