/*
 * Reads a file named by the caller whole, but only if it is a regular file within `maxBytes`. On
 * POSIX, readAt stats the name before opening it, opens without blocking, checks type and size
 * again on the descriptor, then reads one byte past the limit so that a file which grew is
 * refused. ReadGivenFile starts from the working folder and follows links; ReadGivenFileAt starts
 * from a held directory and refuses links. On Windows, QFileInfo and QFile make the same type and
 * size checks.
 */
#include "settings/given_file.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#ifdef _WIN32
#include <QFile>
#include <QFileInfo>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lornit {

namespace {

// Failures always carry empty text, so callers can rely on `problem` alone.
GivenFile failed(GivenFileState state, std::string problem) {
    return {state, {}, std::move(problem)};
}

// For example, 65536 gives "larger than 64 KiB" and 1000 gives "larger than 1000 bytes".
std::string tooBig(std::size_t maxBytes) {
    return maxBytes % 1024 == 0 ? "larger than " + std::to_string(maxBytes / 1024) + " KiB"
                                : "larger than " + std::to_string(maxBytes) + " bytes";
}

}  // namespace

#ifndef _WIN32

namespace {

// `name` relative to `dirFd` (AT_FDCWD for a plain path), through a final
// symbolic link or not.
GivenFile readAt(int dirFd, const char* name, std::size_t maxBytes, bool followLink) {
    // Only ENOENT counts as Missing; when links are followed, a link to nothing also ends here as
    // ENOENT.
    const auto missingOr = [](int error) {
        return error == ENOENT ? failed(GivenFileState::Missing, "no such file")
                               : failed(GivenFileState::Damaged, std::strerror(error));
    };
    const auto check = [&](const struct stat& st) -> std::string {
        if (S_ISLNK(st.st_mode)) return "a symbolic link";
        if (!S_ISREG(st.st_mode)) return "not a regular file";
        if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > maxBytes) return tooBig(maxBytes);
        return {};
    };
    // The type is checked before opening so that a named pipe is never
    // opened (that would wait for a writer).
    struct stat st {};
    if (::fstatat(dirFd, name, &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return missingOr(errno);
    if (std::string why = check(st); !why.empty()) return failed(GivenFileState::Damaged, why);
    // Without followLink, O_NOFOLLOW makes a link put at the name after fstatat fail with ELOOP
    // instead of being opened.
    const int fd = ::openat(dirFd, name,
                            O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return errno == ELOOP && !followLink ? failed(GivenFileState::Damaged, "a symbolic link")
                                                     : missingOr(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The name may have been swapped after fstatat, so the opened descriptor itself is checked
    // again.
    if (::fstat(fd, &st) != 0) return failed(GivenFileState::Damaged, std::strerror(errno));
    if (std::string why = check(st); !why.empty()) return failed(GivenFileState::Damaged, why);
    try {
        // One byte more than allowed tells a file that grew since fstat.
        std::string text(maxBytes + 1, '\0');
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            // A read cut short by a signal is retried and does not count as an error.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failed(GivenFileState::Damaged, std::strerror(errno));
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        // More than maxBytes can only mean the file grew after fstat; a file of exactly maxBytes
        // still passes.
        if (got > maxBytes) return failed(GivenFileState::Damaged, tooBig(maxBytes));
        text.resize(got);
        return {GivenFileState::Readable, std::move(text), {}};
    } catch (const std::bad_alloc&) {
        return failed(GivenFileState::Damaged, "out of memory");
    }
}

}  // namespace

GivenFile ReadGivenFile(const std::string& path, std::size_t maxBytes) {
    return readAt(AT_FDCWD, path.c_str(), maxBytes, true);
}

GivenFile ReadGivenFileAt(int dirFd, const std::string& name, std::size_t maxBytes) {
    return readAt(dirFd, name.c_str(), maxBytes, false);
}

#else

GivenFile ReadGivenFile(const std::string& path, std::size_t maxBytes) {
    const QString name = QString::fromStdString(path);
    const QFileInfo info(name);
    if (!info.exists()) return failed(GivenFileState::Missing, "no such file");
    if (!info.isFile()) return failed(GivenFileState::Damaged, "not a regular file");
    if (info.size() > static_cast<qint64>(maxBytes)) return failed(GivenFileState::Damaged, tooBig(maxBytes));
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) return failed(GivenFileState::Damaged, file.errorString().toStdString());
    // As on POSIX, one byte past the limit shows growth after the size check.
    const QByteArray data = file.read(static_cast<qint64>(maxBytes) + 1);
    if (file.error() != QFileDevice::NoError) {
        return failed(GivenFileState::Damaged, file.errorString().toStdString());
    }
    if (data.size() > static_cast<qint64>(maxBytes)) return failed(GivenFileState::Damaged, tooBig(maxBytes));
    return {GivenFileState::Readable, data.toStdString(), {}};
}

#endif

}  // namespace lornit
