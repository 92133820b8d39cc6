// A Windows-style ini file, read and written key by key.
//
// Every read loads the file afresh and every write replaces it on disk
// before returning, so nothing ever waits in memory to be saved. Sections and
// keys match without regard to case, as in Windows ini files; sections, keys
// and comments the program does not know are kept (see IniTextWithValue for
// the layout a write gives them).
//
// The folder that holds the file is found once, when the object is made,
// following symbolic links on the way (to the file and to folders) only when
// they are to be trusted, by the rule of the kernel's protected symlinks
// applied to every folder that others may write: a link in a folder writable
// by its group or by others is followed only when the process (its effective
// user) or the folder's owner owns it. Every read and write then works in
// that folder, held open, and never follows a link there: a link found in
// the file's place, untrusted at the start or put there later, is a damaged
// file. So a settings file in a folder shared by a group of operators can
// neither lead a program run by root or by another operator to read a file
// elsewhere nor to create or change one outside the folder. (On Windows the
// name is used as it is, each time.)
//
// Only a regular file of at most kMaxIniFileSize bytes (64 KiB; a real
// settings file is a few hundred bytes) is read. Anything else in its place
// (a named pipe, a device, a directory, a link not followed, a bigger file,
// a file that cannot be read) is a damaged file: reads give the defaults and
// writes are refused, leaving it as it is. Nothing opened here can block the
// program.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

// A write of the ini file failed: "Unable to write to <full path>."
class EIniFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kMaxIniFileSize = 64 * 1024;

enum class IniFileState {
    Missing,   // no file (a trusted link to nothing included): reads give defaults, a write creates it
    Readable,  // a regular file within the size limit that could be read
    Damaged,   // present, but not a regular file, too big, unreadable or a link not followed
};

// Where a TIniFile found its file: the folder and the name in it.
struct IniFilePlace;

class TIniFile {
public:
    explicit TIniFile(QString fileName);

    const QString& FileName() const { return fileName_; }

    // What is at the file name now.
    IniFileState State() const;

    // Reading never fails: a missing or damaged file, section or key gives
    // `def`. For integers, see ParseIniInteger.
    std::string ReadString(std::string_view section, std::string_view key,
                           const std::string& def) const;
    std::int32_t ReadInteger(std::string_view section, std::string_view key,
                             std::int32_t def) const;

    // Creates the file, section or key as needed and replaces the file
    // atomically with its complete new content: a temporary file beside it,
    // written, flushed to disk and closed without error, is renamed over it,
    // keeping its permission bits, owner and group. A trusted symbolic link
    // is written through: the file it led to when the object was made is
    // replaced, in its own folder, and the link stays. Throws EIniFileError,
    // leaving the file byte for byte as it was, when the file or its folder
    // is read-only, when the folder was not found, when the file is damaged
    // (an untrusted link included) or holds anything a rewrite would lose (a
    // NUL byte, a line that is neither a section, a key nor a comment), or
    // when any step of the write fails (a full disk included).
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);

private:
    [[noreturn]] void FailWrite() const;

    QString fileName_;
    std::shared_ptr<const IniFilePlace> place_;  // shared by copies, never changed
};

// The integer rule of the settings file: a decimal number with optional
// leading blanks and sign, or a hexadecimal one introduced by 0x, 0X or $
// (leading blanks allowed). Anything else, trailing characters included, or a
// value outside the signed 32-bit range is refused (returns false).
bool ParseIniInteger(std::string_view text, std::int32_t& value);
