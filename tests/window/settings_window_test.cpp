// The window on damaged settings files: it starts with what can be read,
// shows no message unless it has to write, and a change the file cannot take
// shows the message and leaves the file alone.
#include "settings/ini_file.h"
#include "tests/settings/settings_file_cases.h"
#ifndef _WIN32
#include "tests/settings/settings_shared_folder.h"
#endif
#include "tests/support/window_fixture.h"

#include <QDir>
#include <QFile>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <string>

namespace {

using lornit::test::binaryJunk;
using lornit::test::BoxRecorder;
using lornit::test::hasLine;
using lornit::test::kHuge;
using lornit::test::lines;
using lornit::test::MakeForm;
using lornit::test::ProgramDir;
#ifndef _WIN32
using lornit::test::SharedSettingsFolder;
#endif
using lornit::test::ShowActive;
using lornit::test::TypeText;

TEST(DamagedSettingsFile, WindowStartsAndKeepsTheFile) {
    struct WindowCase {
        const char* name;
        std::string text;
        int port, speed;
        const char* address;
        bool messageAtStart;  // the address write-back at start-up is refused
        bool writable;
    };
    const std::string longComment = ";" + std::string(40 * 1024, 'c');
    const WindowCase cases[] = {
        {"binary junk", binaryJunk(64 * 1024), 0, 0, "0", false, false},
        {"junk line before the address", "[Global]\nComPort=2\n" + std::string(4096, 'j') + "\nBusAddr=9\n", 1, 0,
         "9", true, false},
        {"long comment", "[Global]\nComPort=3\nSpeed=1\n" + longComment + "\nBusAddr=17\n", 2, 1, "17", false, true},
        {"beyond the size limit", "[Global]\nComPort=3\nSpeed=1\n;" + std::string(kHuge, 'c') + "\nBusAddr=17\n", 0,
         0, "0", false, false},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramDir dir;
        dir.writeIni(c.text);
        BoxRecorder boxes;
        auto form = MakeForm(dir);
        EXPECT_EQ(form->mxFCB_ComPort->ItemIndex(), c.port);
        EXPECT_EQ(form->mxFCB_Speed->ItemIndex(), c.speed);
        EXPECT_EQ(form->mxFFE_BusAddr->text(), QString::fromLatin1(c.address));
        const QString message =
            QStringLiteral("Unable to write to %1.").arg(QDir::toNativeSeparators(dir.iniPath()));
        ASSERT_EQ(boxes.boxes.size(), c.messageAtStart ? 1U : 0U);
        if (c.messageAtStart) {
            EXPECT_EQ(boxes.boxes[0].text, message);
            EXPECT_TRUE(dir.readIni() == c.text);
        }

        // The operator types an address.
        ShowActive(*form);
        form->mxFFE_BusAddr->selectAll();
        TypeText("5");
        const std::string after = dir.readIni();
        if (c.writable) {
            EXPECT_EQ(boxes.boxes.size(), 0U);
            EXPECT_EQ(TIniFile(dir.iniPath()).ReadInteger("Global", "BusAddr", 0), 5);
            EXPECT_TRUE(hasLine(lines(after), longComment)) << "the long comment was lost";
        } else {
            ASSERT_EQ(boxes.boxes.size(), c.messageAtStart ? 2U : 1U);
            EXPECT_EQ(boxes.boxes.back().text, message);
            EXPECT_TRUE(after == c.text) << "a refused write changed the file";
        }
        EXPECT_EQ(form->mxFFE_BusAddr->text(), "5") << "the control lost the operator's choice";
    }
}

}  // namespace

#ifndef _WIN32
// A named pipe or a link to /dev/zero as settings.ini once kept the window
// from ever appearing; it starts with the defaults, and a change is refused
// with the message.
TEST(DamagedSettingsFile, SpecialFilesDoNotHoldTheWindow) {
    for (const char* target : {"fifo", "/dev/zero"}) {
        SCOPED_TRACE(target);
        ProgramDir dir;
        const QByteArray ini = QFile::encodeName(dir.iniPath());
        if (std::string(target) == "fifo") {
            ASSERT_EQ(::mkfifo(ini.constData(), 0600), 0);
        } else {
            ASSERT_EQ(::symlink(target, ini.constData()), 0);
        }
        BoxRecorder boxes;
        auto form = MakeForm(dir);
        EXPECT_EQ(form->mxFCB_ComPort->ItemIndex(), 0);
        EXPECT_EQ(form->mxFCB_Speed->ItemIndex(), 0);
        EXPECT_EQ(form->mxFFE_BusAddr->text(), QStringLiteral("0"));
        form->mxFCB_Speed->setItemIndex(1);
        form->mxFCB_SpeedChange(form->mxFCB_Speed);  // as the operator's pick raises it
        ASSERT_EQ(boxes.boxes.size(), 1U);
        EXPECT_EQ(boxes.boxes[0].text,
                  QStringLiteral("Unable to write to %1.").arg(QDir::toNativeSeparators(dir.iniPath())));
    }
}
#endif

#ifndef _WIN32
// The fault as it was met: an operator put a link to a path in a root-only
// folder in the place of the shared settings.ini, root started the window
// and typed one digit, and a root-owned "[Global] BusAddr=5" appeared at
// that path without a message. Now the window starts with the defaults
// (never with the root-only file's lines) and the change shows the message.
TEST_F(SharedSettingsFolder, RootsWindowDoesNotWriteThroughAnOperatorsLink) {
    const QString secretIni = secret + QStringLiteral("/settings.ini");
    QFile file(secretIni);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("[Global]\nComPort=3\nBusAddr=99\n") > 0);
    file.close();
    for (const QString& target : {secret + QStringLiteral("/nologin"), secretIni}) {
        SCOPED_TRACE(target.toStdString());
        placeLink(op, target, sharedIni);
        BoxRecorder boxes;
        auto form = MakeForm(program);
        EXPECT_EQ(form->mxFCB_ComPort->ItemIndex(), 0);
        EXPECT_EQ(form->mxFFE_BusAddr->text(), QStringLiteral("0"));
        EXPECT_EQ(boxes.boxes.size(), 0U);

        ShowActive(*form);
        form->mxFFE_BusAddr->selectAll();
        TypeText("5");
        EXPECT_EQ(boxes.boxes.size(), 1U);
        if (!boxes.boxes.empty()) {
            EXPECT_EQ(boxes.boxes[0].text,
                      QStringLiteral("Unable to write to %1.").arg(QDir::toNativeSeparators(program.iniPath())));
        }
        EXPECT_EQ(entries(secret), "settings.ini") << "a file appeared in root's folder";
        EXPECT_EQ(readFile(secretIni), "[Global]\nComPort=3\nBusAddr=99\n");
        EXPECT_EQ(linkText(sharedIni), target);
    }
}
#endif
