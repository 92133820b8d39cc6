#include "qt_serial_line.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QSerialPort>
#include <QString>
#include <QThread>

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
    const QString canonical = QFileInfo(bare ? QLatin1String("/dev/") + name : name).canonicalFilePath();
    // A name that resolves to nothing is left for the open to report.
    return canonical.isEmpty() ? name : canonical;
#endif
}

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
    // A fresh port object per open: no setting of an earlier port carries over.
    port_ = std::make_unique<QSerialPort>();
    const QString path = devicePath(systemName);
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
        port_.reset();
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
