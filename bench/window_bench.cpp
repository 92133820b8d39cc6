// The running window under continuous reading: the real TForm1 and link
// against lornit-sim (a separate process, so nothing of the simulator is
// counted here). Prints cycles run, CPU time per cycle and peak memory.
//
//   window_bench [seconds=30] [baud=9600]
#include "window/Unit1.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "device_link/Umod07.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

long statusKiB(const char* key) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key)) {
            return line.mid(static_cast<qsizetype>(std::strlen(key))).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int baud = argc > 2 ? std::atoi(argv[2]) : 9600;

    Umod07Initialize();
    {
        QApplication app(argc, argv);

        QProcess sim;
        sim.start(QStringLiteral(LORNIT_SIM_PATH),
                  {QStringLiteral("--address"), QStringLiteral("0"), QStringLiteral("--baud"), QString::number(baud),
                   QStringLiteral("--verbose")});
        if (!sim.waitForReadyRead(5000)) {
            std::fprintf(stderr, "window_bench: lornit-sim did not start\n");
            return 1;
        }
        const QString tty = QString::fromUtf8(sim.readLine()).trimmed();

        QTemporaryDir dir;
        QFile ini(dir.filePath(QStringLiteral("settings.ini")));
        ini.open(QIODevice::WriteOnly);
        ini.write(QStringLiteral("[Global]\nComPort=1\nSpeed=%1\nBusAddr=0\n[Ports]\nCOM1=%2\n")
                      .arg(baud == 19200 ? 1 : 0)
                      .arg(tty)
                      .toUtf8());
        ini.close();

        auto* form = new TForm1(dir.filePath(QStringLiteral("lornit")));
        form->show();
        if (!QTest::qWaitForWindowExposed(form)) {
            std::fprintf(stderr, "window_bench: the window was not shown\n");
        }
        QTest::qWait(200);

        const long rssBefore = statusKiB("VmRSS:");
        const double cpuBefore = cpuSeconds();
        QTest::mouseClick(form->mxFSB_ContRead, Qt::LeftButton);
        QTest::qWait(seconds * 1000);
        QTest::mouseClick(form->mxFSB_ContRead, Qt::LeftButton);
        const double cpu = cpuSeconds() - cpuBefore;

        // The simulator logs every request it answers: one counts request
        // per cycle.
        QTest::qWait(100);
        const QByteArray log = sim.readAllStandardError();
        const int cycles = std::max<int>(1, static_cast<int>(log.count("0F 01 03 04 00 40")));
        std::printf("window under continuous reading, %d s at %d baud against lornit-sim\n", seconds, baud);
        std::printf("  cycles               %d (%d ticks due; last count on channel 1: %s)\n", cycles,
                    seconds * 1000 / 750, qPrintable(form->Label19->Caption()));
        std::printf("  CPU time             %.3f s in all, %.3f ms per cycle\n", cpu, cpu * 1000.0 / cycles);
        std::printf("  resident memory      %ld KiB before, %ld KiB after\n", rssBefore, statusKiB("VmRSS:"));
        std::printf("  peak resident (HWM)  %ld KiB\n", statusKiB("VmHWM:"));

        Unit1Finalize();
        Umod07Finalize();
        delete form;
        sim.terminate();
        sim.waitForFinished(3000);
    }
    return 0;
}
