// Damaged and protected settings files: binary junk, huge lines, no
// [Global] section, a read-only file, a read-only directory. Reading gives
// the defaults (or what is readable), and a write either keeps everything
// else in the file or is refused with the message and leaves the file as it
// was. (The window on them: settings_window_test.cpp.)
#include "settings/ini_file.h"
#include "tests/settings/settings_file_cases.h"
#include "tests/support/program_dir.h"

#include <QDir>
#include <QFile>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using lornit::test::binaryJunk;
using lornit::test::hasLine;
using lornit::test::kHuge;
using lornit::test::lines;
using lornit::test::ProgramDir;

struct FileCase {
    const char* name;
    std::string text;
    std::int32_t comPort, speed, busAddr;  // what reads give
    bool writable;                         // false: the write is refused
};

std::vector<FileCase> damagedFiles() {
    constexpr std::size_t kLong = 40 * 1024;  // long, but within the size limit
    return {
        {"binary junk", binaryJunk(64 * 1024), 1, 0, 0, false},
        {"binary junk without NUL bytes", [] {
             std::string j = binaryJunk(64 * 1024);
             for (char& c : j) c = c == '\0' ? 'x' : c;
             return j;
         }(),
         1, 0, 0, false},
        {"one damaged line among good ones",
         "[Global]\nComPort=3\nSpeed=1\nthis line lost its equals sign\n[Ports]\nCOM1=/dev/ttyUSB0\n", 3, 1, 0,
         false},
        {"long junk line", "[Global]\nComPort=2\n" + std::string(kLong, 'j') + "\nBusAddr=9\n", 2, 0, 9, false},
        {"long comment", "; operator settings\n[Global]\nComPort=4\n;" + std::string(kLong, 'c') + "\nSpeed=1\n", 4,
         1, 0, true},
        {"long value of another key", "[Ports]\nCOM9=/dev/" + std::string(kLong, 'v') + "\n[Global]\nBusAddr=5\n",
         1, 0, 5, true},
        {"long value of a key read", "[Global]\nComPort=2\nBusAddr=" + std::string(kLong, '7') + "\n", 2, 0, 0,
         true},
        // Beyond the size limit nothing is read, whatever the file holds.
        {"huge comment", "; operator settings\n[Global]\nComPort=4\n;" + std::string(kHuge, 'c') + "\nSpeed=1\n", 1,
         0, 0, false},
        {"huge value of another key", "[Global]\nBusAddr=5\n[Ports]\nCOM9=/dev/" + std::string(kHuge, 'v') + "\n",
         1, 0, 0, false},
        {"no [Global] section", "; kept\n[Ports]\nCOM1=/dev/ttyUSB0\n\n[Other]\nComPort=5\n", 1, 0, 0, true},
        {"empty file", "", 1, 0, 0, true},
    };
}

TEST(DamagedSettingsFile, ReadsGiveDefaultsAndAWriteLosesNothing) {
    for (const FileCase& c : damagedFiles()) {
        SCOPED_TRACE(c.name);
        ProgramDir dir;
        dir.writeIni(c.text);
        TIniFile ini(dir.iniPath());
        EXPECT_EQ(ini.ReadInteger("Global", "ComPort", 1), c.comPort);
        EXPECT_EQ(ini.ReadInteger("Global", "Speed", 0), c.speed);
        EXPECT_EQ(ini.ReadInteger("Global", "BusAddr", 0), c.busAddr);

        std::optional<std::string> error;
        try {
            ini.WriteInteger("Global", "Speed", 1);
        } catch (const EIniFileError& e) {
            error = e.what();
        }
        const std::string after = dir.readIni();
        if (!c.writable) {
            EXPECT_EQ(error, "Unable to write to " + QDir::toNativeSeparators(dir.iniPath()).toStdString() + ".");
            EXPECT_TRUE(after == c.text) << "a refused write changed the file";
            continue;
        }
        ASSERT_FALSE(error) << *error;
        EXPECT_EQ(ini.ReadInteger("Global", "Speed", 0), 1);
        EXPECT_EQ(ini.ReadInteger("Global", "ComPort", 1), c.comPort);
        // Every other line is still there, whatever the layout around it.
        const std::vector<std::string> kept = lines(after);
        for (const std::string& line : lines(c.text)) {
            if (!line.empty() && line.rfind("Speed=", 0) != 0) {
                EXPECT_TRUE(hasLine(kept, line)) << "lost: " << line.substr(0, 60);
            }
        }
    }
}

#ifndef _WIN32  // a Windows folder's read-only attribute protects nothing
TEST(ProtectedSettingsFile, ReadOnlyFileOrDirectoryIsReadButNeverChanged) {
    const std::string text = "; operator settings\n[Global]\nComPort=2\nSpeed=1\nBusAddr=17\n";
    const auto readOnly = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    for (const bool protectDir : {false, true}) {
        SCOPED_TRACE(protectDir ? "read-only directory" : "read-only file");
        ProgramDir dir;
        dir.writeIni(text);
        const QString protectedPath = protectDir ? dir.dirPath() : dir.iniPath();
        ASSERT_TRUE(QFile::setPermissions(protectedPath, readOnly | QFileDevice::ExeOwner));
        TIniFile ini(dir.iniPath());
        EXPECT_EQ(ini.ReadInteger("Global", "ComPort", 1), 2);
        EXPECT_EQ(ini.ReadInteger("Global", "BusAddr", 0), 17);
        EXPECT_THROW(ini.WriteInteger("Global", "BusAddr", 18), EIniFileError);
        EXPECT_THROW(ini.WriteString("New", "Key", "value"), EIniFileError);
        EXPECT_EQ(dir.readIni(), text);
        EXPECT_EQ(QDir(dir.dirPath()).entryList(QDir::Files | QDir::Hidden), QStringList{"settings.ini"})
            << "a temporary file was left behind";
        QFile::setPermissions(protectedPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner);
    }
}
#endif

}  // namespace
