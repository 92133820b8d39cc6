// The live page's cost in the polling process: lornit-read polls eight
// simulated devices (lornit-sim with running values and lamps, real-line
// pacing at 19200 baud) with --store and --http, and one headless Chromium
// keeps the page open. Prints the CPU time of the server's thread ("http")
// against the whole process's and against the wall clock, and the
// process's resident memory over the run, which should stay flat.
//
//   page_bench [--seconds N] [--interval MS]   (default 120 s, 250 ms)
#include "tests/support/headless_browser.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// utime + stime of /proc/<pid>/stat or .../task/<tid>/stat, in ticks.
long long CpuTicks(const QString& statPath) {
    QFile f(statPath);
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray text = f.readAll();
    // /proc/<pid>/stat puts the command name in parentheses, and that name may itself hold spaces
    // or ')'. So the split starts after the last ')', with +2 skipping ") ". That makes the state
    // field index 0, utime index 11 and stime index 12. A stat file that cannot be opened or is
    // too short gives -1.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // After the name: state is field 3; utime and stime are 14 and 15.
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
}

// Scans every task of the process and returns the stat path of the first one whose comm, without
// its trailing newline, is exactly "http". An empty string means no such thread, and main stops on
// that.
QString HttpThreadStat(qint64 pid) {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "http") {
            return tasks.filePath(tid + QStringLiteral("/stat"));
        }
    }
    return {};
}

// The line reads like "VmRSS:   12345 kB". Dropping the six-character label, trimming and taking
// the first word leaves the number in kB. A file that cannot be opened or has no VmRSS line (as
// with kernel threads) gives -1.
long RssKb(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seconds = 120;
    int intervalMs = 250;
    // Options are taken in pairs, so any flag consumes the word after it, and a last flag with no
    // value is ignored. A non-numeric value becomes 0 through atoi.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--seconds") {
            seconds = std::atoi(argv[i + 1]);
        } else if (std::string(argv[i]) == "--interval") {
            intervalMs = std::atoi(argv[i + 1]);
        }
    }
    QTemporaryDir dir;
    QProcess sim;
    sim.start(QStringLiteral(LORNIT_SIM_PATH), {"--address", "1-8", "--baud", "19200"});
    if (!sim.waitForReadyRead(10000)) {
        std::fprintf(stderr, "page_bench: lornit-sim did not start\n");
        return 1;
    }
    // The simulator's first line of output is the pseudo-terminal's path, which lornit-read is
    // then told to open.
    const QString pty = QString::fromUtf8(sim.readLine()).trimmed();
    QProcess reader;
    // The JSON on stdout is thrown away so that no pipe fills up. Only stderr is read, to find the
    // page's address.
    reader.setStandardOutputFile(QProcess::nullDevice());
    reader.start(QStringLiteral(LORNIT_READ_PATH),
                 {"--port", pty, "--speed", "19200", "--address", "1-8", "--interval", QString::number(intervalMs),
                  "--json", "--events", "--stats", "0", "--store", dir.filePath("bench.db"), "--http", "127.0.0.1:0"});
    QString url;
    QString err;
    // This waits up to 100 × 100 ms for the address. Stderr is added to one string because the
    // announcing line may arrive in pieces.
    for (int i = 0; i < 100 && url.isEmpty(); ++i) {
        reader.waitForReadyRead(100);
        err += QString::fromUtf8(reader.readAllStandardError());
        url = QRegularExpression("live page at (http://[^ \n]+)").match(err).captured(1);
    }
    if (url.isEmpty()) {
        std::fprintf(stderr, "page_bench: no page: %s\n", qPrintable(err));
        return 1;
    }
    QString why;
    auto browser = lornit::test::HeadlessBrowser::Start(why);
    if (!browser) {
        std::fprintf(stderr, "page_bench: %s\n", qPrintable(why));
        return 1;
    }
    const QString session = browser->open(url);
    const qint64 pid = reader.processId();
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the page loaded, the first trends asked for
    const QString httpStat = HttpThreadStat(pid);
    if (httpStat.isEmpty()) {
        std::fprintf(stderr, "page_bench: no thread named http in lornit-read\n");
        return 1;
    }
    const QString processStat = QStringLiteral("/proc/%1/stat").arg(pid);
    // Clock ticks per second, which turn the tick counts from stat into seconds.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const long long http0 = CpuTicks(httpStat);
    const long long all0 = CpuTicks(processStat);
    const auto start = std::chrono::steady_clock::now();
    std::printf("live page: 8 devices, --interval %d ms, one browser, %d s\n", intervalMs, seconds);
    std::printf("%8s %10s %12s %12s\n", "t (s)", "RSS (kB)", "http (%cpu)", "process (%cpu)");
    std::vector<long> rss;
    // Gives about twelve samples: 120 s gives a step of 10 and samples at 10, 20 … 120. Below 12 s
    // the step is 1.
    const int step = std::max(1, seconds / 12);
    for (int t = step; t <= seconds; t += step) {
        // Each sample sleeps until an absolute offset from start, so the time spent reading /proc
        // and printing does not push later samples back. A target already passed does not wait.
        std::this_thread::sleep_for(start + std::chrono::seconds(t) - std::chrono::steady_clock::now());
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rss.push_back(RssKb(pid));
        // The percentage of one core is tick delta / ticks per second / wall seconds × 100. For
        // example, 300 ticks at 100 Hz over 60 s gives 3 s / 60 s = 5 %.
        std::printf("%8d %10ld %12.3f %12.3f\n", t, rss.back(), 100.0 * double(CpuTicks(httpStat) - http0) / ticks / wall,
                    100.0 * double(CpuTicks(processStat) - all0) / ticks / wall);
        // Each row shows at once even when stdout is a pipe or a file.
        std::fflush(stdout);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double http = double(CpuTicks(httpStat) - http0) / ticks;
    const double all = double(CpuTicks(processStat) - all0) / ticks;
    const int shown = browser->evaluate(session, "document.querySelectorAll('article.device.ok').length").toInt();
    std::printf("page server: %.2f s CPU of the process's %.2f s (%.1f %%), %.3f %% of one core; "
                "RSS %ld kB at the first sample, %ld kB at the last; the page shows %d devices answering\n",
                http, all, all > 0 ? 100.0 * http / all : 0.0, 100.0 * http / wall, rss.front(), rss.back(), shown);
    reader.terminate();
    reader.waitForFinished(10000);
    sim.terminate();
    sim.waitForFinished(10000);
    return 0;
}
