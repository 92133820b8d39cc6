// One way for tests to run a program of the project and collect what it
// did: its exit status, standard output and standard error.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <grp.h>
#include <unistd.h>

#include <vector>

namespace lornit::test {

struct ToolRun {
    int exitCode = -1;  // -1: it crashed, was killed, or timed out
    QString out;
    QString err;
};

struct ToolRunOptions {
    int timeoutMs = 30000;
    QString stdoutFile;              // stdout goes there instead of a pipe
    std::vector<int> closeStreams;   // descriptors 0..2 the program starts with closed
    int asUid = -1;                  // run as this user (the caller is root)
};

inline ToolRun RunTool(const QString& program, const QStringList& args, const ToolRunOptions& o = {}) {
    QProcess p;
    if (!o.stdoutFile.isEmpty()) {
        p.setStandardOutputFile(o.stdoutFile);
    }
    if (!o.closeStreams.empty() || o.asUid != -1) {
        p.setChildProcessModifier([closeStreams = o.closeStreams, asUid = o.asUid] {
            for (const int fd : closeStreams) {
                ::close(fd);
            }
            if (asUid != -1 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(asUid)) != 0 ||
                                ::setuid(static_cast<uid_t>(asUid)) != 0)) {
                ::_exit(127);
            }
        });
    }
    p.start(program, args);
    ToolRun r;
    if (!p.waitForFinished(o.timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("timed out");
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

}  // namespace lornit::test
