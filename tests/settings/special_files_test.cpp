// Whatever stands in the place of settings.ini: named pipes, devices,
// directories and oversized files are damaged files (defaults, writes
// refused, nothing blocks or grows without bound); the program's own
// symbolic links to a regular file are read and written through. (Links
// others placed in a shared folder: tests/settings/settings_links_test.cpp.)
#include "settings/ini_file.h"
#include "tests/support/program_dir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using lornit::test::ProgramDir;

std::string readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
}

TEST(SettingsFileState, TellsMissingFromReadableFromDamaged) {
    ProgramDir dir;
    TIniFile ini(dir.iniPath());
    EXPECT_EQ(ini.State(), IniFileState::Missing);
    dir.writeIni("");
    EXPECT_EQ(ini.State(), IniFileState::Readable);
    dir.writeIni("[Global]\n;" + std::string(kMaxIniFileSize - 11, 'c') + "\n");
    EXPECT_EQ(ini.State(), IniFileState::Readable) << "exactly at the limit";
    dir.writeIni("[Global]\nBusAddr=5\n;" + std::string(kMaxIniFileSize, 'c') + "\n");
    EXPECT_EQ(ini.State(), IniFileState::Damaged);
    EXPECT_EQ(ini.ReadInteger("Global", "BusAddr", 0), 0);
}

#ifndef _WIN32
// Each of these once hung the program (a named pipe waits for a writer) or
// made it read without end (/dev/zero).
TEST(SettingsFileState, SpecialFilesAreDamagedNeverOpenedForLongAndLeftAlone) {
    struct Special {
        const char* name;
        bool (*make)(const QString& path);
        bool (*unchanged)(const QString& path);
    };
    const Special cases[] = {
        {"named pipe", [](const QString& p) { return ::mkfifo(QFile::encodeName(p).constData(), 0644) == 0; },
         [](const QString& p) { return QFileInfo(p).isFile() == false && QFileInfo(p).exists(); }},
        {"link to /dev/zero", [](const QString& p) { return QFile::link("/dev/zero", p); },
         [](const QString& p) { return QFileInfo(p).symLinkTarget() == "/dev/zero"; }},
        {"link to /dev/null", [](const QString& p) { return QFile::link("/dev/null", p); },
         [](const QString& p) { return QFileInfo(p).symLinkTarget() == "/dev/null"; }},
        {"directory", [](const QString& p) { return QDir().mkdir(p); },
         [](const QString& p) { return QFileInfo(p).isDir(); }},
        {"file beyond the size limit",
         [](const QString& p) {
             QFile f(p);
             return f.open(QIODevice::WriteOnly) && f.resize(100 << 20);  // sparse, 100 MB
         },
         [](const QString& p) { return QFileInfo(p).size() == (100 << 20); }},
        {"file that cannot be read",
         [](const QString& p) {
             QFile f(p);
             return f.open(QIODevice::WriteOnly) && f.write("[Global]\nBusAddr=5\n") > 0 &&
                    ::chmod(QFile::encodeName(p).constData(), 0222) == 0 && ::geteuid() != 0;
         },
         [](const QString& p) { return QFileInfo(p).size() > 0; }},
    };
    for (const Special& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramDir dir;
        if (!c.make(dir.iniPath())) {
            // Root reads a file whatever its mode.
            EXPECT_STREQ(c.name, "file that cannot be read");
            continue;
        }
        TIniFile ini(dir.iniPath());
        EXPECT_EQ(ini.State(), IniFileState::Damaged);
        EXPECT_EQ(ini.ReadInteger("Global", "BusAddr", 3), 3);
        EXPECT_EQ(ini.ReadString("Ports", "COM1", "none"), "none");
        EXPECT_THROW(ini.WriteInteger("Global", "BusAddr", 7), EIniFileError);
        EXPECT_TRUE(c.unchanged(dir.iniPath()));
        EXPECT_EQ(QDir(dir.dirPath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot |
                                                QDir::System),
                  QStringList{"settings.ini"})
            << "a temporary file was left behind";
    }
}

// The installed program finds settings.ini as a link into a writable
// directory: the link stays, its target is replaced in its own directory.
TEST(SettingsFileLink, IsReadAndWrittenThroughTheLink) {
    ProgramDir program;
    QTemporaryDir shared;
    ASSERT_TRUE(shared.isValid());
    const QString target = shared.path() + "/settings.ini";
    const QString middle = program.dirPath() + "/settings.link";
    for (const bool targetExists : {true, false}) {
        SCOPED_TRACE(targetExists ? "target present" : "target not made yet");
        QFile::remove(program.iniPath());
        QFile::remove(middle);
        QFile::remove(target);
        if (targetExists) {
            QFile f(target);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("; shared\n[Global]\nComPort=4\n");
            f.close();
            ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0664), 0);
        }
        // A chain: settings.ini -> settings.link -> the shared file.
        ASSERT_TRUE(QFile::link(target, middle));
        ASSERT_TRUE(QFile::link(middle, program.iniPath()));

        TIniFile ini(program.iniPath());
        EXPECT_EQ(ini.State(), targetExists ? IniFileState::Readable : IniFileState::Missing);
        EXPECT_EQ(ini.ReadInteger("Global", "ComPort", 1), targetExists ? 4 : 1);
        ini.WriteInteger("Global", "Speed", 1);
        EXPECT_EQ(ini.ReadInteger("Global", "Speed", 0), 1);

        EXPECT_EQ(QFileInfo(program.iniPath()).symLinkTarget(), middle) << "the link was replaced";
        EXPECT_EQ(QFileInfo(middle).symLinkTarget(), target);
        EXPECT_EQ(readAll(target), targetExists ? "; shared\n[Global]\nComPort=4\nSpeed=1\n" : "[Global]\nSpeed=1\n");
        if (targetExists) {
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0664U);
        }
        EXPECT_EQ(QDir(shared.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"settings.ini"});
    }
}

// The settings file's folder is found name by name, links included (see
// TIniFile): every form of path the kernel would follow to a file leads to
// the same file, read and written there, and those it would not follow give
// a damaged or missing file. The links here are the test's own, so all are
// followed.
TEST(SettingsFileLink, EveryPathLeadsWhereTheKernelLeads) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString r = root.path();
    ASSERT_TRUE(QDir(r).mkpath("a") && QDir(r).mkpath("b"));
    const QString file = r + "/a/settings.ini";
    ASSERT_TRUE(QFile::link("../a", r + "/b/up"));  // relative, through ".."
    ASSERT_TRUE(QFile::link(r + "/a", r + "/b/abs"));
    ASSERT_TRUE(QFile::link("b", r + "/c"));
    ASSERT_TRUE(QFile::link("loop2", r + "/loop1"));
    ASSERT_TRUE(QFile::link("loop1", r + "/loop2"));
    ASSERT_TRUE(QFile::link("/", r + "/to-root"));
    const QString prior = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(r + "/b"));
    const struct {
        QString path;
        IniFileState state;
    } cases[] = {
        {file, IniFileState::Readable},
        {r + "/b/up/settings.ini", IniFileState::Readable},
        {r + "/c/abs/settings.ini", IniFileState::Readable},
        {r + "/c/up/../a/settings.ini", IniFileState::Readable},  // ".." of the link's target
        {r + "//b/./abs/../b/../a/settings.ini", IniFileState::Readable},
        {"up/settings.ini", IniFileState::Readable},  // from the working folder
        {"../a/settings.ini", IniFileState::Readable},
        {r + "/a/settings.ini/", IniFileState::Damaged},
        {r + "/a/settings.ini/..", IniFileState::Damaged},
        {r + "/loop1", IniFileState::Damaged},
        {r + "/to-root", IniFileState::Damaged},
        {r + "/a", IniFileState::Damaged},
        {r + "/a/missing/settings.ini", IniFileState::Missing},
        {r + "/b/up/other.ini", IniFileState::Missing},
    };
    int value = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        QFile::remove(file);
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write("[Global]\nBusAddr=1\n") > 0);
        f.close();
        TIniFile ini(c.path);
        EXPECT_EQ(ini.State(), c.state);
        EXPECT_EQ(ini.ReadInteger("Global", "BusAddr", 0), c.state == IniFileState::Readable ? 1 : 0);
        if (c.state == IniFileState::Readable) {
            ini.WriteInteger("Global", "BusAddr", ++value);
            EXPECT_EQ(readAll(file), "[Global]\nBusAddr=" + std::to_string(value) + "\n");
        } else if (c.state == IniFileState::Damaged) {
            EXPECT_THROW(ini.WriteInteger("Global", "BusAddr", 5), EIniFileError);
        }
    }
    QDir::setCurrent(prior);
    QFile::remove(r + "/b/up/other.ini");
    EXPECT_EQ(QDir(r + "/a").entryList(QDir::Files | QDir::Hidden), QStringList{"settings.ini"});
    EXPECT_EQ(QFile::symLinkTarget(r + "/c"), r + "/b") << "a link was replaced";
}

// The package shares settings.ini among the operators' group in a setgid
// directory: whoever writes it, it stays the group's, with its mode.
TEST(SettingsFileLink, AReplacementKeepsModeAndGroup) {
    ProgramDir dir;
    dir.writeIni("[Global]\nSpeed=0\n");
    const QByteArray path = QFile::encodeName(dir.iniPath());
    const gid_t group = ::getegid() == 0 ? 4242 : ::getegid();  // root may give any group
    ASSERT_EQ(::chown(path.constData(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(dir.dirPath()).constData(), 02775), 0);
    ASSERT_EQ(::chmod(path.constData(), 0664), 0);
    TIniFile(dir.iniPath()).WriteInteger("Global", "Speed", 1);
    struct stat st {};
    ASSERT_EQ(::stat(path.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664U);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(dir.readIni(), "[Global]\nSpeed=1\n");
}
#endif

}  // namespace
