#include "full_program.h"

#include <QCoreApplication>
#include <QFile>

#ifdef Q_OS_UNIX
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace lornit::cli {

bool NeedsFullProgram(const Options& options) {
    return !options.bus.mqttUrl.isEmpty();
}

QString ExecFullProgram(char** argv) {
#ifdef Q_OS_UNIX
    // The folder of this program's file, links resolved: the build folder,
    // or /opt/lornit/bin when started through /usr/bin/lornit-read.
    const QByteArray full = QFile::encodeName(QCoreApplication::applicationDirPath() +
                                              QStringLiteral("/lornit-read-full"));
    ::execv(full.constData(), argv);
    return QStringLiteral("--mqtt: cannot start %1, which publishes for lornit-read: %2")
        .arg(QFile::decodeName(full), QString::fromLocal8Bit(std::strerror(errno)));
#else
    Q_UNUSED(argv);
    return QStringLiteral("--mqtt: this lornit-read was built without MQTT publishing");
#endif
}

}  // namespace lornit::cli
