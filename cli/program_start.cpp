/*
 * Gives the programs their argument list, their folder and, for a run without QCoreApplication,
 * the locale and an event dispatcher that application would have provided. NoEventLoop accepts
 * socket notifiers and never delivers events. A timer it is handed never fires and is reported on
 * stderr. ProgramFolder asks the application object when there is one and otherwise, on Linux
 * only, resolves the link to the running executable.
 */
#include "cli/program_start.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QFileInfo>

#include <clocale>
#include <cstdio>

namespace lornit::cli {

namespace {

class NoEventLoop final : public QAbstractEventDispatcher {
public:
    bool processEvents(QEventLoop::ProcessEventsFlags) override { return false; }
    void registerSocketNotifier(QSocketNotifier*) override {}
    void unregisterSocketNotifier(QSocketNotifier*) override {}
    void registerTimer(int, qint64, Qt::TimerType, QObject*) override {
        // The timer is only reported; nothing will ever fire it.
        std::fputs("lornit-read: internal error: a timer was started without an event loop\n", stderr);
    }
    bool unregisterTimer(int) override { return false; }
    bool unregisterTimers(QObject*) override { return false; }
    QList<TimerInfo> registeredTimers(QObject*) const override { return {}; }
    int remainingTime(int) override { return -1; }
    void wakeUp() override {}
    void interrupt() override {}
};

}  // namespace

QStringList ProgramArguments(int argc, char** argv) {
    QStringList arguments;
    arguments.reserve(argc);
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    return arguments;
}

void StartWithoutEventLoop() {
    std::setlocale(LC_ALL, "");
    // This has to happen before the serial port creates its notifiers on this thread.
    QCoreApplication::setEventDispatcher(new NoEventLoop);
}

QString ProgramFolder() {
    if (QCoreApplication::instance() != nullptr) {
        return QCoreApplication::applicationDirPath();
    }
#ifdef Q_OS_LINUX
    // canonicalPath follows the link to the real file and gives its folder.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
#else
    return {};
#endif
}

}  // namespace lornit::cli
