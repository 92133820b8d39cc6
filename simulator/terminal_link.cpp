#include "simulator/terminal_link.h"

#include "device_link/printable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lornit::sim {

std::string MakeTerminalLink(const std::string& path, const std::string& target) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            return Printable(path) + " exists and is not a symbolic link; not replacing it";
        }
        if (unlink(path.c_str()) != 0) {
            const int error = errno;
            return "cannot remove the old link " + Printable(path) + ": " + std::strerror(error);
        }
    }
    if (symlink(target.c_str(), path.c_str()) != 0) {
        const int error = errno;
        return "cannot create the link " + Printable(path) + ": " + std::strerror(error);
    }
    return {};
}

void RemoveTerminalLink(const std::string& path, const std::string& target) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == target) {
        unlink(path.c_str());
    }
}

}  // namespace lornit::sim
