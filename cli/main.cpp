// lornit-read: the window's readings from the command line, for scripts,
// remote sessions and long logs. It reads the device through the same read
// cycle as the window, so the frames on the wire are the same.
#include "cli/device_session.h"
#include "cli/full_program.h"
#include "cli/modes.h"
#include "cli/network.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/program_start.h"

#include <QCoreApplication>

#include "device_link/reading_time.h"

#include <csignal>
#include <optional>

namespace {

int Run(const lornit::cli::ParsedCommand& command) {
    using namespace lornit::cli;
    switch (command.action) {
        case ParsedCommand::Action::Help:
            Print(command.helpText);
            return kExitOk;
        case ParsedCommand::Action::Version:
            Print(QStringLiteral("lornit-read %1\n").arg(QCoreApplication::applicationVersion()));
            return kExitOk;
        case ParsedCommand::Action::Usage:
            Print(UsageMessage(command.error), stderr);
            return kExitUsage;
        case ParsedCommand::Action::Run:
            break;
    }
    const Options& options = command.options;
    if (options.listPorts) {
        return RunListPorts(options);
    }
    if (!options.report.isEmpty()) {
        return RunReport(options);
    }

    lornit::StopOnSignals();
#ifdef SIGPIPE
    // A reader that goes away (`| head -1`) is a lost output like a full
    // disk: the write fails, the run stops, says so and closes the port,
    // which also removes its lock file. Death by the signal would do none
    // of that.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    DeviceSession session(options);
    QString error;
    if (!session.preparePort(error)) {
        Print(UsageMessage(error), stderr);
        return kExitUsage;
    }
    if (options.scan) {
        return RunScan(options, session);
    }
    if (options.intervalMs) {
        // Polling one address is a bus run of one address.
        return RunBus(options, session);
    }
    return RunSingleRead(options, session);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace lornit::cli;
    // First of all: nothing opened later may take the place of a closed
    // standard stream.
    GuardStandardStreams();
    // The port's lock file names its holder by this name.
    QCoreApplication::setApplicationName(QStringLiteral("lornit-read"));
    QCoreApplication::setApplicationVersion(QStringLiteral(LORNIT_VERSION));
    // The plain program hands what it lacks over to lornit-read-full, and
    // on Linux starts without an event loop (program_start.h).
    const bool handsOver = !HasNetworkOutlets();
    std::optional<QCoreApplication> app;
#ifdef Q_OS_LINUX
    if (handsOver) {
        StartWithoutEventLoop();
    } else {
        app.emplace(argc, argv);
    }
#else
    app.emplace(argc, argv);
#endif
    const ParsedCommand command =
        ParseCommandLine(app ? QCoreApplication::arguments() : ProgramArguments(argc, argv));
    // Before the port is touched: the full program does it all.
    if (handsOver && command.action == ParsedCommand::Action::Run && NeedsFullProgram(command.options)) {
        Print(QStringLiteral("lornit-read: %1\n").arg(ExecFullProgram(argv)), stderr);
        return FinishOutput(kExitUsage);
    }
    return FinishOutput(Run(command));
}
