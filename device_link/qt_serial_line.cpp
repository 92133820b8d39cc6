#include "device_link/qt_serial_line.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QString>
#include <QThread>

#ifndef _WIN32
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lornit {

namespace {

// Generous bound for a write to leave Qt's buffer: the frame's own wire time
// plus room for a loaded machine. A write that takes longer is abandoned;
// the missing reply then tells the exchange.
int writeBudgetMs(std::size_t count, std::int32_t baud) {
    const std::int64_t rate = baud > 0 ? baud : 9600;
    return static_cast<int>(static_cast<std::int64_t>(count) * 10 * 1000 / rate) + 1000;
}

// The device node behind a name. QSerialPort names its lock file after the
// path it is given, and the terminal's exclusive mode does not stop root, so
// two names of one device (/dev/serial/by-id/..., a link made by hand, and
// /dev/ttyUSB0) would let two programs in at once and each take the other's
// replies. Opened by its real path, every name meets the same lock.
QString devicePath(const std::string& systemName) {
    const QString name = QString::fromStdString(systemName);
#ifdef _WIN32
    return name;  // COMn and \\.\COMn are no files to resolve
#else
    // A bare name is one in /dev, as QSerialPort takes it.
    const bool bare = !name.startsWith(QLatin1Char('/')) && !name.startsWith(QLatin1String("./")) &&
                      !name.startsWith(QLatin1String("../"));
    const QString located = bare ? QLatin1String("/dev/") + name : name;
    const QString canonical = QFileInfo(located).canonicalFilePath();
    // A name that resolves to nothing is left for the open to report.
    return canonical.isEmpty() ? located : canonical;
#endif
}

#ifndef _WIN32
// The lock file and the exclusive mode do not reach every opener of a
// device: the file is named after one path, so a bind mount of the node is
// another name with another lock file; a program in another mount namespace
// (a container, a service with a /run/lock or /tmp of its own) looks for
// lock files elsewhere; and root passes the exclusive mode. What every
// opener reaching the device through any of these shares is the node's
// inode, so the device itself is locked with flock, which picocom and
// pyserial's exclusive mode take too. A second node made with mknod is an
// inode of its own and stays outside; only the exclusive mode keeps
// unprivileged openers of such a node out.
//
// The lock is taken on a descriptor of its own before QSerialPort opens the
// port, because QSerialPort applies its line settings as it opens: locking
// its descriptor afterwards would let a refused opener switch a line another
// program is reading to its own speed until it closes again. Returns the
// descriptor, or -1 with `failure` set.
int lockDevice(const QString& path, OpenFailure& failure) {
    // Non-blocking: a modem line without carrier must not hold up the open.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
            case ENOENT:
            case ENODEV:
            case ENXIO:
            case ENOTDIR:
                failure = OpenFailure::NoSuchDevice;
                break;
            case EACCES:
            case EPERM:
                failure = OpenFailure::PermissionDenied;
                break;
            case EBUSY:  // in exclusive mode
                failure = OpenFailure::Busy;
                break;
            default:
                failure = OpenFailure::Other;
        }
        return -1;
    }
    int locked = 0;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        failure = errno == EWOULDBLOCK ? OpenFailure::Busy : OpenFailure::Other;
        ::close(fd);
        return -1;
    }
    return fd;
}

// A lock file is written in two steps: made, then filled with its holder's
// PID. A holder killed between the two (kill -9, a power cut) leaves an
// empty file, which QSerialPort takes for held until it is 30 s old, so
// every open of the port fails meanwhile, a restarted service's included.
// A Qt holder takes the file's flock as soon as it has made it, and other
// programs write their PID at once; so an empty file whose flock nobody
// holds, past the moment a writer needs, was left by a holder that died,
// and goes. (Called with the device's flock held, so none of the programs
// that take it is between its two steps.) QSerialPort names the file after
// the path it opens, without /dev/ and with '/' as '_', in the first of
// these folders that it may use.
void removeAbandonedLockFile(const QString& path) {
    constexpr long kWriterMomentMs = 20;
    QString name = path.startsWith(QLatin1String("/dev/")) ? path.mid(5) : path;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char* dir : {"/var/lock", "/run/lock"}) {
        const QByteArray file = QFile::encodeName(QLatin1String(dir) + QLatin1String("/LCK..") + name);
        const int fd = ::open(file.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        struct stat named {};
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
            (now.tv_sec - st.st_mtim.tv_sec) * 1000 + (now.tv_nsec - st.st_mtim.tv_nsec) / 1'000'000 >=
                kWriterMomentMs &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            // Still the file looked at, not one made meanwhile under its name.
            ::lstat(file.constData(), &named) == 0 && named.st_ino == st.st_ino && named.st_dev == st.st_dev) {
            ::unlink(file.constData());
        }
        ::close(fd);
    }
}
#endif

// QSerialPort reports a node without the rights to open it, a device that is
// busy (held in exclusive mode) and a lock file of another program all as
// PermissionError; the node's own access rights tell them apart.
OpenFailure classifyOpenError(const QSerialPort& port, const QString& path) {
    switch (port.error()) {
        case QSerialPort::DeviceNotFoundError:
            return OpenFailure::NoSuchDevice;
        case QSerialPort::PermissionError: {
#ifdef _WIN32
            // A COM port refuses access only while another program has it.
            return OpenFailure::Busy;
#else
            const QFileInfo node(path);
            if (!node.exists()) {
                return OpenFailure::NoSuchDevice;
            }
            return node.isReadable() && node.isWritable() ? OpenFailure::Busy
                                                          : OpenFailure::PermissionDenied;
#endif
        }
        default:
            return OpenFailure::Other;
    }
}

}  // namespace

QtSerialLine::QtSerialLine() = default;
QtSerialLine::~QtSerialLine() { close(); }

bool QtSerialLine::open(const std::string& systemName, std::int32_t baud) {
    close();
    const QString path = devicePath(systemName);
#ifndef _WIN32
    deviceLock_ = lockDevice(path, lastFailure_);
    if (deviceLock_ < 0) {
        return false;
    }
    removeAbandonedLockFile(path);
#endif
    // A fresh port object per open: no setting of an earlier port carries over.
    port_ = std::make_unique<QSerialPort>();
    port_->setPortName(path);
    port_->setReadBufferSize(1024);
    if (baud > 0) {
        port_->setBaudRate(baud);
    }
    port_->setDataBits(QSerialPort::Data8);
    port_->setParity(QSerialPort::NoParity);
    port_->setStopBits(QSerialPort::OneStop);
    // Flow control stays at QSerialPort's default (none). The modem lines
    // are not touched: such calls fail on pseudo-terminals.
    if (!port_->open(QIODevice::ReadWrite)) {
        lastFailure_ = classifyOpenError(*port_, path);
        close();
        return false;
    }
    lastFailure_ = OpenFailure::None;
    baud_ = baud;
    return true;
}

void QtSerialLine::close() {
    if (port_) {
        port_->close();
        port_.reset();
    }
#ifndef _WIN32
    // Released last: no other opener gets in while QSerialPort still has
    // the port.
    if (deviceLock_ >= 0) {
        ::close(deviceLock_);
        deviceLock_ = -1;
    }
#endif
}

void QtSerialLine::purge() {
    if (!port_) {
        return;
    }
    // Errors are sticky in QSerialPort; an old timeout must not colour the
    // exchange that starts here.
    port_->clearError();
    port_->clear(QSerialPort::AllDirections);
}

void QtSerialLine::write(const std::uint8_t* data, std::size_t count) {
    if (!port_ || count == 0) {
        return;
    }
    if (port_->write(reinterpret_cast<const char*>(data), static_cast<qint64>(count)) < 0) {
        return;
    }
    // write() only fills Qt's buffer; the bytes move while we wait here.
    QDeadlineTimer deadline(writeBudgetMs(count, baud_));
    while (port_->bytesToWrite() > 0 && !deadline.hasExpired()) {
        if (!port_->waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
            break;
        }
    }
}

bool QtSerialLine::readByte(std::uint8_t& out, int budgetMs) {
    if (!port_) {
        return false;
    }
    char c = 0;
    // waitForReadyRead only wakes for data new from the driver, so bytes
    // already buffered by Qt must be taken first.
    if (port_->bytesAvailable() > 0 && port_->getChar(&c)) {
        out = static_cast<std::uint8_t>(c);
        return true;
    }
    QDeadlineTimer deadline(budgetMs);
    while (!deadline.hasExpired()) {
        if (!port_->waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            // Timeout, or the device is gone (read error, hang-up): either
            // way no byte. Returning here keeps a dead port from spinning.
            return false;
        }
        if (port_->getChar(&c)) {
            out = static_cast<std::uint8_t>(c);
            return true;
        }
    }
    return false;
}

void QtSerialLine::pause(int ms) {
    if (ms > 0) {
        QThread::msleep(static_cast<unsigned long>(ms));
    }
}

}  // namespace lornit
