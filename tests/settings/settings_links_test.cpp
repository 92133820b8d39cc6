// Links in the operators' shared settings folder, as root and as the
// operators themselves: a link is followed only when the one who follows it
// or the folder's owner placed it, and no write leaves the folder the
// settings file was found in when the object was made. Before, root followed
// an operator's link to its final target: it read a root-only file's lines
// and, on the next change, created or replaced a root-owned file wherever
// the link pointed (/etc/nologin locks every other user out).
#include "settings/ini_file.h"
#include "tests/settings/settings_shared_folder.h"

#include <QDir>
#include <QFile>

#include <string>

namespace {

using lornit::test::SharedSettingsFolder;

const std::string kRootOnly = "[Global]\nBusAddr=99\nPassword=root-only\n";

QString refusal(const QString& path) {
    return QStringLiteral("Unable to write to %1.").arg(QDir::toNativeSeparators(path));
}

TEST_F(SharedSettingsFolder, RootNeitherReadsNorWritesThroughAnOperatorsLink) {
    const QString secretIni = secret + QStringLiteral("/settings.ini");
    ASSERT_NO_FATAL_FAILURE(writeFile(secretIni, kRootOnly, 0600));
    ASSERT_EQ(::chown(QFile::encodeName(secretIni).constData(), 0, 0), 0);
    const QString conf = shared + QStringLiteral("/conf");
    const struct {
        const char* name;
        QString linkAt, target;
        QString settings;  // the name the program is given
    } cases[] = {
        {"to a root-only file", sharedIni, secretIni, program.iniPath()},
        {"to a file not made yet, as /etc/nologin", sharedIni, secret + QStringLiteral("/nologin"),
         program.iniPath()},
        {"relative, out of the folder", sharedIni, QStringLiteral("../secret/nologin"), program.iniPath()},
        {"in place of a folder on the way", conf, secret, conf + QStringLiteral("/settings.ini")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        placeLink(op, c.target, c.linkAt);

        TIniFile ini(c.settings);
        EXPECT_EQ(ini.State(), IniFileState::Damaged);
        EXPECT_EQ(ini.ReadInteger("Global", "BusAddr", 0), 0) << "read through the operator's link";
        EXPECT_EQ(ini.ReadString("Global", "Password", "none"), "none");
        try {
            ini.WriteInteger("Global", "BusAddr", 5);
            ADD_FAILURE() << "the write went through";
        } catch (const EIniFileError& e) {
            EXPECT_EQ(QString::fromStdString(e.what()), refusal(c.settings));
        }

        EXPECT_EQ(entries(secret), "settings.ini") << "a file appeared in root's folder";
        EXPECT_EQ(readFile(secretIni), kRootOnly);
        EXPECT_EQ(linkText(c.linkAt), c.target) << "the refused write replaced the link";
        EXPECT_EQ(entries(shared), c.linkAt == conf ? "conf settings.ini" : "settings.ini")
            << "a temporary file was left behind";
    }
}

// The object finds its folder once: a file, or a folder on the way, swapped
// for a link afterwards does not move the write out of that folder.
TEST_F(SharedSettingsFolder, ALinkPlacedAfterStartDoesNotMoveTheWrite) {
    const QString target = secret + QStringLiteral("/nologin");
    {
        SCOPED_TRACE("the file swapped for a link");
        TIniFile ini(program.iniPath());
        ASSERT_EQ(ini.ReadInteger("Global", "BusAddr", 0), 3);
        placeLink(op, target, sharedIni);
        EXPECT_THROW(ini.WriteInteger("Global", "BusAddr", 5), EIniFileError);
        EXPECT_EQ(ini.ReadInteger("Global", "BusAddr", 0), 0) << "read through the operator's link";
        EXPECT_EQ(linkText(sharedIni), target);
    }
    {
        SCOPED_TRACE("a folder on the way swapped for a link");
        const QString conf = shared + QStringLiteral("/conf");
        ASSERT_NO_FATAL_FAILURE(makeFolder(conf, 02775));
        ASSERT_NO_FATAL_FAILURE(writeFile(conf + QStringLiteral("/settings.ini"), "[Global]\nBusAddr=3\n", 0664));
        TIniFile ini(conf + QStringLiteral("/settings.ini"));
        ASSERT_EQ(ini.ReadInteger("Global", "BusAddr", 0), 3);
        const QByteArray from = QFile::encodeName(conf);
        const QByteArray to = QFile::encodeName(conf + QStringLiteral(".old"));
        ASSERT_EQ(runAs(op, [&] { return ::rename(from.constData(), to.constData()) == 0 ? 0 : 1; }), 0);
        placeLink(op, secret, conf);
        ini.WriteInteger("Global", "BusAddr", 5);
        EXPECT_EQ(ini.ReadInteger("Global", "BusAddr", 0), 5);
        EXPECT_EQ(readFile(conf + QStringLiteral(".old/settings.ini")), "[Global]\nBusAddr=5\n");
    }
    EXPECT_EQ(entries(secret), "") << "a file appeared in root's folder";
}

// The rule of the kernel's protected symlinks, for any folder others may
// write: a link there is followed by the one who placed it and when the
// folder's owner placed it, by no one else. Each runs in a process of its
// own, through the root link beside the program, as the window would.
TEST_F(SharedSettingsFolder, OnlyTheWritersOrTheFolderOwnersLinkIsFollowed) {
    const QString elsewhere = shared + QStringLiteral(".elsewhere");
    ASSERT_NO_FATAL_FAILURE(makeFolder(elsewhere, 02775));
    const QString target = elsewhere + QStringLiteral("/settings.ini");
    const struct {
        const char* name;
        uid_t placedBy, runner;
        bool followed;
    } cases[] = {
        {"root's link, root", 0, 0, true},
        {"root's link, an operator", 0, op, true},
        {"an operator's own link", op, op, true},
        {"an operator's link, another operator", op, op2, false},
        {"an operator's link, root", op, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(writeFile(target, "[Global]\nBusAddr=7\n", 0664));
        placeLink(c.placedBy, target, sharedIni);
        const int seen = runAs(c.runner, [&] {
            TIniFile ini(program.iniPath());
            int r = ini.State() == IniFileState::Damaged ? 1 : 0;
            r |= ini.ReadInteger("Global", "BusAddr", 0) == 7 ? 2 : 0;
            try {
                ini.WriteInteger("Global", "BusAddr", 9);
            } catch (const EIniFileError&) {
                r |= 4;
            }
            return r;
        });
        EXPECT_EQ(seen, c.followed ? 2 : 1 | 4) << "1: damaged, 2: the target read, 4: the write refused";
        EXPECT_EQ(readFile(target), c.followed ? "[Global]\nBusAddr=9\n" : "[Global]\nBusAddr=7\n");
        EXPECT_EQ(linkText(sharedIni), target);
    }
}

}  // namespace
