// A Windows-style ini file, read and written key by key.
//
// The object holds only the file name: every read loads the file afresh and
// every write replaces it on disk before returning, so nothing ever waits in
// memory to be saved. Sections and keys match without regard to case, as in
// Windows ini files; sections, keys and comments the program does not know
// are left as they are found.
#pragma once

#include <QString>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// A write of the ini file failed: "Unable to write to <full path>."
class EIniFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TIniFile {
public:
    explicit TIniFile(QString fileName);

    const QString& FileName() const { return fileName_; }

    // Reading never fails: a missing or unreadable file, section or key gives
    // `def`. For integers, see ParseIniInteger.
    std::string ReadString(std::string_view section, std::string_view key,
                           const std::string& def) const;
    std::int32_t ReadInteger(std::string_view section, std::string_view key,
                             std::int32_t def) const;

    // Creates the file, section or key as needed and replaces the file
    // atomically. Throws EIniFileError, leaving the file untouched, when the
    // file or its directory is read-only, when the file holds anything a
    // rewrite would lose (a NUL byte, a line that is neither a section, a
    // key nor a comment), or when any step of the write fails.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);

private:
    [[noreturn]] void FailWrite() const;

    QString fileName_;
};

// The integer rule of the settings file: a decimal number with optional
// leading blanks and sign, or a hexadecimal one introduced by 0x, 0X or $
// (leading blanks allowed). Anything else, trailing characters included, or a
// value outside the signed 32-bit range is refused (returns false).
bool ParseIniInteger(std::string_view text, std::int32_t& value);

// Comment lines that follow the last section or key of an ini text (with the
// blank lines between them), each ending in '\n'; empty when there are none.
// SimpleIni keeps only comments that precede an entry, so a write appends
// these to keep them.
std::string TrailingIniComments(std::string_view text);
