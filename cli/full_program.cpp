/*
 * Decides from the parsed options whether the network program is needed and, on Unix, turns this
 * process into lornit-read-full from this program's folder with the same argv; other platforms
 * only return a refusal.
 */
#include "cli/full_program.h"

#include "cli/program_start.h"

#include <QFile>

#ifdef Q_OS_UNIX
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace lornit::cli {

bool NeedsFullProgram(const Options& options) {
    const BusOptions& bus = options.bus;
    return !bus.mqttUrl.isEmpty() || !bus.metricsHost.empty() || !bus.http.isEmpty() ||
           !bus.modbusHost.empty() || !bus.centralUrl.isEmpty();
}

QString ExecFullProgram(char** argv) {
#ifdef Q_OS_UNIX
    const QByteArray full = QFile::encodeName(ProgramFolder() + QStringLiteral("/lornit-read-full"));
    ::execv(full.constData(), argv);
    // Reached only when execv returned, so errno still holds the reason it failed.
    return QStringLiteral("cannot start %1, which publishes and serves for lornit-read: %2")
        .arg(QFile::decodeName(full), QString::fromLocal8Bit(std::strerror(errno)));
#else
    Q_UNUSED(argv);
    return QStringLiteral("this lornit-read cannot publish or serve");
#endif
}

}  // namespace lornit::cli
