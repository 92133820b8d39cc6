// Every file a program is handed by name (the settings file, MQTT
// credentials, a broker's CA, ...) is read through here, so that none of
// them can hang or swamp it: only a regular file is read, only up to a size
// limit, and the open itself never waits (a named pipe is refused before it
// is opened, and the descriptor is opened non-blocking should the name be
// swapped in between).
#pragma once

#include <cstddef>
#include <string>

namespace lornit {

enum class GivenFileState {
    Missing,   // nothing at the name (a symbolic link to nothing included)
    Readable,  // a regular file within the limit, read whole
    Damaged,   // present but not a regular file, too big, or unreadable
};

struct GivenFile {
    GivenFileState state = GivenFileState::Missing;
    std::string text;     // the whole content when Readable
    std::string problem;  // when not Readable: "no such file", "not a regular file", ...
};

// Reads `path` (following symbolic links) if it is a regular file of at
// most `maxBytes` bytes.
GivenFile ReadGivenFile(const std::string& path, std::size_t maxBytes);

#ifndef _WIN32
// The same for the entry `name` of the directory open as `dirFd`, where a
// symbolic link is never followed: it is Damaged, "a symbolic link".
GivenFile ReadGivenFileAt(int dirFd, const std::string& name, std::size_t maxBytes);
#endif

}  // namespace lornit
