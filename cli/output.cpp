/*
 * Guards and writes the program's standard streams. GuardStandardStreams runs first, Print flushes
 * every write and records the first stdout failure as an errno, and FinishOutput closes stdout and
 * turns any recorded failure into a message and kExitOutput.
 */
#include "cli/output.h"

#include "device_link/Umod07.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace lornit::cli {

namespace {

bool stdoutClosed = false;
int stdoutError = 0;  // errno of the first failed write to stdout

// Only the first failure is kept; an errno of 0 is stored as EIO so that OutputLost still sees it.
void NoteStdoutFailure(int error) {
    if (stdoutError == 0) {
        stdoutError = error != 0 ? error : EIO;
    }
}

}  // namespace

void GuardStandardStreams() {
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        // Only a descriptor that fcntl reports closed (EBADF) is replaced; one that is open, or
        // fails for another reason, is left alone.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // open() takes the lowest free descriptor: this one.
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) {
            // Any other result leaves the descriptor closed; the program ends at once, without
            // flushing or cleanup.
            std::_Exit(kExitOutput);
        }
        if (fd == 1) {
            stdoutClosed = true;
            NoteStdoutFailure(EBADF);
        }
    }
#endif
}

bool Print(const QByteArray& bytes, std::FILE* stream) {
    if (stream == stdout && stdoutClosed) {
        return false;
    }
    // Cleared so that a failed write that sets no errno is told apart and recorded as EIO.
    errno = 0;
    const auto size = static_cast<std::size_t>(bytes.size());
    const bool ok = std::fwrite(bytes.constData(), 1, size, stream) == size && std::fflush(stream) == 0;
    if (!ok && stream == stdout) {
        NoteStdoutFailure(errno);
    }
    return ok;
}

bool Print(const QString& text, std::FILE* stream) { return Print(text.toUtf8(), stream); }

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

void PrintFailure(const QString& what, std::int32_t code) {
    Print(QStringLiteral("lornit-read: %1: %2 (code %3)\n")
              .arg(what, QString::fromLatin1(ErrorCodeMeaning(code)))
              .arg(code),
          stderr);
}

bool OutputLost() { return stdoutError != 0; }

int FinishOutput(int exitCode) {
    if (!stdoutClosed) {
        errno = 0;
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            NoteStdoutFailure(errno);
        }
        errno = 0;
        if (std::fclose(stdout) != 0) {
            NoteStdoutFailure(errno);
        }
    }
    if (!OutputLost()) {
        return exitCode;
    }
    Print(QStringLiteral("lornit-read: the output could not be written: %1\n")
              .arg(QString::fromLocal8Bit(std::strerror(stdoutError))),
          stderr);
    return kExitOutput;
}

}  // namespace lornit::cli
