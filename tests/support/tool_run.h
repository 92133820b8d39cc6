// The one way tests start a child process: a program run to its end
// (RunTool), a program a test starts, talks to, reads, signals and waits
// for (ChildProcess), and a function of this program run in a child as
// another user (RunInChild). Every wait is bounded; a child still running
// when its ChildProcess goes is killed.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace lornit::test {

struct ToolRun {
    int exitCode = -1;  // -1: it did not start, died of a signal, or was killed when its time was up
    QString out;
    QString err;
};

struct ToolRunOptions {
    int timeoutMs = 30000;  // RunTool and RunInChild: killed after this long
    // stdout goes there instead of a pipe (QProcess::nullDevice(): nowhere).
    QString stdoutFile{};
    std::vector<int> closeStreams{};  // descriptors 0..2 the program starts with closed
    int asUid = -1;                   // run as this user (the caller is root)...
    int asGid = -1;                   // ...with this group as its only one; -1: the number of asUid
    QString stderrFile{};             // stderr goes there instead of a pipe
    bool appendToFiles = false;       // the files above are added to, not emptied first
    bool mergeStderr = false;         // stderr into stdout: one stream, in the order written
    std::vector<std::pair<QString, QString>> env{};  // set on top of the test's own environment
    int umask = -1;                                  // the file mode mask it starts with
    bool diesWithTest = false;  // SIGKILL when the test process ends, however it ends
    // More set-up in the child, before it becomes asUid. It runs where the
    // rest of the set-up does (below), so it makes system calls only.
    std::function<void()> inChild{};
};

namespace detail {

// The child's set-up after fork and before exec. QProcess (Qt 6.4 on
// Linux) makes the child with CLONE_VM|CLONE_VFORK: until exec it shares
// this process's memory, so nothing here may allocate, lock or write
// anything but the child's own descriptors and credentials.
inline bool SetUpChild(const ToolRunOptions& o) {
    for (const int fd : o.closeStreams) {
        ::close(fd);
    }
    if (o.inChild) {
        o.inChild();
    }
    if (o.umask >= 0) {
        ::umask(static_cast<mode_t>(o.umask));
    }
    if (o.asUid >= 0) {
        const gid_t gid = static_cast<gid_t>(o.asGid >= 0 ? o.asGid : o.asUid);
        if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(static_cast<uid_t>(o.asUid)) != 0) {
            return false;
        }
    }
    // After the change of user, which clears it.
    return !o.diesWithTest || ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
}

inline bool NeedsSetUp(const ToolRunOptions& o) {
    return !o.closeStreams.empty() || o.inChild || o.umask >= 0 || o.asUid >= 0 || o.diesWithTest;
}

}  // namespace detail

// A program started by a test, with its standard streams piped to the test
// unless the options send them elsewhere. It may be moved (returned from a
// helper); a moved-from one is only destroyed or assigned to.
class ChildProcess {
public:
    // A set-up in the child that fails (the user cannot be taken) ends it
    // with this status before the program runs.
    static constexpr int kSetUpFailed = 127;

    ChildProcess(const QString& program, const QStringList& args, ToolRunOptions options = {})
        : d_(std::make_unique<Child>()) {
        d_->options = std::move(options);
        const ToolRunOptions& o = d_->options;
        QProcess& p = d_->process;
        const QIODevice::OpenMode fileMode = o.appendToFiles ? QIODevice::Append : QIODevice::Truncate;
        if (o.mergeStderr) {
            p.setProcessChannelMode(QProcess::MergedChannels);
        }
        if (!o.stdoutFile.isEmpty()) {
            p.setStandardOutputFile(o.stdoutFile, fileMode);
        }
        if (!o.stderrFile.isEmpty()) {
            p.setStandardErrorFile(o.stderrFile, fileMode);
        }
        if (!o.env.empty()) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            for (const auto& [name, value] : o.env) {
                env.insert(name, value);
            }
            p.setProcessEnvironment(env);
        }
        if (detail::NeedsSetUp(o)) {
            p.setChildProcessModifier([&o] {
                if (!detail::SetUpChild(o)) {
                    ::_exit(kSetUpFailed);
                }
            });
        }
        p.start(program, args);
        d_->started = p.waitForStarted(10000);
    }

    // False when the program could not be started; errorString() says why.
    bool started() const { return d_->started; }
    QString errorString() const { return d_->process.errorString(); }
    qint64 pid() const { return d_->process.processId(); }
    // Still running: a child that has ended meanwhile is noticed here.
    bool running() {
        if (d_->process.state() == QProcess::NotRunning) {
            return false;
        }
        d_->process.waitForFinished(0);
        return d_->process.state() != QProcess::NotRunning;
    }

    // Waits up to `ms` for more standard output, taking in standard error
    // meanwhile; false when none came (or the child has ended).
    bool waitForOutput(int ms) { return d_->process.waitForReadyRead(ms); }
    // What arrived since the last read.
    QByteArray readOut() { return d_->process.readAllStandardOutput(); }
    QByteArray readErr() { return d_->process.readAllStandardError(); }
    // The standard output not read yet, left for the next read.
    QByteArray peekOut() {
        d_->process.setReadChannel(QProcess::StandardOutput);
        return d_->process.peek(d_->process.bytesAvailable());
    }

    // To its standard input, which closeInput() ends.
    bool write(const QByteArray& data) { return d_->process.write(data) == data.size(); }
    void closeInput() { d_->process.closeWriteChannel(); }

    // Sends `sig` (SIGTERM, SIGINT, SIGKILL...) to a child still running.
    bool signal(int sig) {
        return d_->process.state() != QProcess::NotRunning && ::kill(static_cast<pid_t>(pid()), sig) == 0;
    }
    // True once it has ended, waiting up to `ms` for that; false for one
    // that never started.
    bool waitForExit(int ms) {
        return started() && (d_->process.state() == QProcess::NotRunning || d_->process.waitForFinished(ms));
    }
    // Its exit status once it has ended by itself; -1 while it runs, when
    // it did not start, or when a signal ended it.
    int exitCode() const {
        const QProcess& p = d_->process;
        return d_->started && p.state() == QProcess::NotRunning && p.exitStatus() == QProcess::NormalExit
                   ? p.exitCode()
                   : -1;
    }

    // Waits up to `ms` for the end (after that, SIGKILL): the exit status and
    // the output not read yet.
    ToolRun finish(int ms = 30000) {
        ToolRun r;
        if (!started()) {
            r.err = QStringLiteral("cannot start: ") + errorString();
            return r;
        }
        const bool ended = waitForExit(ms);
        if (!ended) {
            d_->process.kill();
            d_->process.waitForFinished(5000);
        }
        r.exitCode = ended ? exitCode() : -1;
        r.out = QString::fromUtf8(readOut());
        r.err = QString::fromUtf8(readErr());
        if (!ended) {
            r.err += QStringLiteral("[killed: still running after %1 ms]\n").arg(ms);
        }
        return r;
    }

private:
    // On the heap: the set-up in the child reads the options where they were
    // when it started, and a move leaves both in place.
    struct Child {
        ToolRunOptions options;
        QProcess process;
        bool started = false;

        // One still running is killed, and waited for a bounded time.
        ~Child() {
            if (process.state() != QProcess::NotRunning) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
    };
    std::unique_ptr<Child> d_;
};

inline ToolRun RunTool(const QString& program, const QStringList& args, const ToolRunOptions& o = {}) {
    return ChildProcess(program, args, o).finish(o.timeoutMs);
}

// `fn` in a child process set up as `o` says: its result (0..254), or -1
// when the child could not be set up, died, or outlived o.timeoutMs. The
// child is a copy of this process made by fork(), and nothing is exec'd:
// it runs this program's own code (the settings file as another user
// reads it), which the shared memory of QProcess's child forbids.
inline int RunInChild(const std::function<int()>& fn, const ToolRunOptions& o = {}) {
    constexpr int kNotSetUp = 255;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(detail::SetUpChild(o) ? fn() : kNotSetUp);
    }
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.timeoutMs);
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return ended == pid && WIFEXITED(status) && WEXITSTATUS(status) != kNotSetUp ? WEXITSTATUS(status) : -1;
}

}  // namespace lornit::test
