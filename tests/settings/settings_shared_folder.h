// The installed settings layout with operators who may place anything in
// the shared folder: a program folder whose settings.ini is root's link into
// a folder of the operators' group that they may all write (setgid, group
// writable, no sticky bit, as /var/lib/lornit), and a root-only folder whose
// files root must never copy into the shared one nor create at an
// operator's say. The group and its two members are made for each test and
// removed after it; root only.
#pragma once

#include "tests/support/program_dir.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace lornit::test {

class SharedSettingsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: makes a group and users of its own and acts as them";
        }
        const QString tag = QStringLiteral("lornit-t%1").arg(::getpid());
        group_ = tag;
        groupdel(group_);  // left over from an interrupted run
        ASSERT_TRUE(command("groupadd", {group_}));
        madeGroup_ = true;
        const group* g = ::getgrnam(group_.toLocal8Bit().constData());
        ASSERT_NE(g, nullptr);
        gid = g->gr_gid;
        op = makeUser(tag + QStringLiteral("-op"));
        op2 = makeUser(tag + QStringLiteral("-op2"));
        ASSERT_TRUE(op != 0 && op2 != 0);

        ASSERT_TRUE(base_.isValid());
        ASSERT_EQ(::chmod(QFile::encodeName(base_.path()).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(program.dirPath()).constData(), 0755), 0);
        shared = base_.path() + QStringLiteral("/shared");
        secret = base_.path() + QStringLiteral("/secret");
        ASSERT_NO_FATAL_FAILURE(makeFolder(shared, 02775));
        ASSERT_TRUE(QDir().mkdir(secret));
        ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0700), 0);
        sharedIni = shared + QStringLiteral("/settings.ini");
        ASSERT_NO_FATAL_FAILURE(writeFile(sharedIni, "[Global]\nBusAddr=3\n", 0664));
        ASSERT_TRUE(QFile::link(sharedIni, program.iniPath()));
    }

    void TearDown() override {
        for (const QString& user : users_) command("userdel", {user});
        if (madeGroup_) groupdel(group_);
    }

    // A folder of the operators' group with `mode`.
    void makeFolder(const QString& path, mode_t mode) const {
        ASSERT_TRUE(QDir().mkdir(path));
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 0, gid), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    }

    // A file of root and the operators' group.
    void writeFile(const QString& path, const std::string& text, mode_t mode) const {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(text.data(), static_cast<qint64>(text.size())), static_cast<qint64>(text.size()));
        f.close();
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 0, gid), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    }

    // `fn` in a child process running as `uid` with the operators' group;
    // its result, or -1 when the child could not become that user.
    int runAs(uid_t uid, const std::function<int()>& fn) const {
        return RunInChild(fn, {.asUid = static_cast<int>(uid), .asGid = static_cast<int>(gid)});
    }

    // What an operator can do in a folder the group may write: put a link
    // to `target` in the place of `at`, in one step.
    void placeLink(uid_t uid, const QString& target, const QString& at) const {
        const QByteArray to = QFile::encodeName(target);
        const QByteArray name = QFile::encodeName(at);
        const QByteArray temp = name + ".new";
        EXPECT_EQ(runAs(uid,
                        [&] {
                            return ::symlink(to.constData(), temp.constData()) == 0 &&
                                           ::rename(temp.constData(), name.constData()) == 0
                                       ? 0
                                       : 1;
                        }),
                  0)
            << "could not place the link " << at.toStdString();
    }

    static std::string readFile(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("<none>");
    }

    // What the link at `path` holds, or "<no link>".
    static QString linkText(const QString& path) {
        char buf[4096];
        const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buf, sizeof buf);
        return n < 0 ? QStringLiteral("<no link>") : QFile::decodeName(QByteArray(buf, static_cast<int>(n)));
    }

    // The names in `folder`, sorted, separated by blanks.
    static std::string entries(const QString& folder) {
        return QDir(folder)
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)
            .join(u' ')
            .toStdString();
    }

    static bool command(const char* program, const QStringList& args) {
        ChildProcess p(QString::fromLatin1(program), args, {.mergeStderr = true});
        if (!p.started() || !p.waitForExit(30000)) return false;
        if (p.exitCode() != 0) {
            ADD_FAILURE() << program << ' ' << args.join(' ').toStdString() << ": " << p.readOut().toStdString();
            return false;
        }
        return true;
    }

    ProgramDir program;  // settings.ini: root's link to sharedIni
    QString shared;      // the operators' folder, root:group 2775
    QString sharedIni;   // a regular file there, root:group 0664, BusAddr=3
    QString secret;      // root's folder, 0700, empty
    gid_t gid = 0;       // the operators' group
    uid_t op = 0, op2 = 0;

private:
    uid_t makeUser(const QString& name) {
        if (::getpwnam(name.toLocal8Bit().constData()) != nullptr) command("userdel", {name});
        if (!command("useradd", {QStringLiteral("--no-create-home"), QStringLiteral("--gid"), group_,
                                 QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"), name})) {
            return 0;
        }
        users_ << name;
        const passwd* pw = ::getpwnam(name.toLocal8Bit().constData());
        return pw != nullptr ? pw->pw_uid : 0;
    }
    static void groupdel(const QString& name) {
        if (::getgrnam(name.toLocal8Bit().constData()) == nullptr) return;
        RunTool(QStringLiteral("groupdel"), {name});
    }

    QTemporaryDir base_;
    QString group_;
    bool madeGroup_ = false;
    QStringList users_;
};

}  // namespace lornit::test
