/*
 * Creates a pseudo-terminal and keeps both of its sides open. The constructor opens and unlocks
 * the master, opens the slave by name, and puts both sides into raw mode. Any failure closes what
 * was already opened and then throws. closeMaster() marks the master closed with -1, so calling it
 * again and the destructor both skip the master.
 */
#include "simulator/pty.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace lornit::sim {

// If the settings cannot be read the fd is left as it is, without any error. VMIN 1 with VTIME 0
// makes a blocking read wait for at least one byte.
void makeRaw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
}

PtyPair::PtyPair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        // errno is saved first because close() may overwrite it.
        const int err = errno;
        if (master_ >= 0) {
            ::close(master_);
        }
        throw std::runtime_error(std::string("cannot create a pseudo-terminal: ") + std::strerror(err));
    }
    char name[128] = {};
    if (ptsname_r(master_, name, sizeof name) != 0) {
        ::close(master_);
        throw std::runtime_error("cannot name the pseudo-terminal");
    }
    slavePath_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        ::close(master_);
        throw std::runtime_error("cannot open the pseudo-terminal's slave side");
    }
    // Both sides go raw, so neither side translates nor echoes bytes.
    makeRaw(slave_);
    makeRaw(master_);
}

PtyPair::~PtyPair() {
    closeMaster();
    if (slave_ >= 0) {
        ::close(slave_);
    }
}

void PtyPair::closeMaster() {
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

}  // namespace lornit::sim
