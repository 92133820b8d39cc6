// The window's start-up address and speed as the simulator reads them from
// settings.ini, and the [Ports] entry it writes there.
#include "settings/port_settings.h"
#include "simulator/window_settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <fstream>
#include <string>

using lornit::sim::readWindowLineSettings;
using lornit::sim::writePortMapping;

namespace {

// Read in binary so the text keeps CRLF and other bytes exactly as on disk; a missing file gives
// an empty string.
std::string fileText(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// With no file the window starts at address 0, 9600 baud, and the speed counts as selected.
// Section and key names match in any case. Values take blanks, a plus sign, and 0x or $
// hexadecimal. Addresses above 128 become 128 and negative ones 0. A value beyond 32 bits or
// followed by other text gives 0. Speed 0 and 1 select 9600 and 19200; any other value falls back
// to 9600 unselected. Keys outside [Global] are ignored.
TEST(WindowLineSettings, AddressAndSpeedAsTheWindowStartsWithThem) {
    struct Case {
        const char* what;
        const char* content;  // nullptr: no file
        int address;
        int baud;
        bool speedSelected;
    } cases[] = {
        {"no file", nullptr, 0, 9600, true},
        {"plain", "[Global]\nBusAddr=17\nSpeed=1\n", 17, 19200, true},
        {"CRLF lines", "[Global]\r\nBusAddr=5\r\nSpeed=1\r\n", 5, 19200, true},
        {"names in any case", "[global]\nbusaddr=9\nSPEED=0\n", 9, 9600, true},
        {"hexadecimal", "[Global]\nBusAddr=0x10\nSpeed=$1\n", 16, 19200, true},
        {"blanks and sign", "[Global]\nBusAddr=  +42\n", 42, 9600, true},
        {"above the edit's range", "[Global]\nBusAddr=1000000000\n", 128, 9600, true},
        {"129", "[Global]\nBusAddr=129\n", 128, 9600, true},
        {"negative", "[Global]\nBusAddr=-3\n", 0, 9600, true},
        {"lowest integer", "[Global]\nBusAddr=-2147483648\n", 0, 9600, true},
        {"beyond 32 bits", "[Global]\nBusAddr=4294967301\n", 0, 9600, true},
        {"comment after the number", "[Global]\nBusAddr=7 ; seven\n", 0, 9600, true},
        {"speed outside the list", "[Global]\nBusAddr=3\nSpeed=2\n", 3, 9600, false},
        {"negative speed", "[Global]\nSpeed=-1\n", 0, 9600, false},
        {"other section", "[Ports]\nBusAddr=7\nSpeed=1\n", 0, 9600, true},
    };
    for (const Case& c : cases) {
        // A fresh directory per case, so no case sees a file an earlier one wrote, and "no file"
        // really has none.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.ini"));
        if (c.content != nullptr) {
            // Binary mode writes the CRLF case byte for byte.
            std::ofstream(path.toStdString(), std::ios::binary) << c.content;
        }
        const auto s = readWindowLineSettings(TIniFile(path));
        EXPECT_EQ(s.address, c.address) << c.what;
        EXPECT_EQ(s.baud, c.baud) << c.what;
        EXPECT_EQ(s.speedSelected, c.speedSelected) << c.what;
    }
}

// Rewriting COM1 keeps COM2, the [Global] values and the leading comment line; the old COM1 path
// must be gone from the file.
TEST(WindowLineSettings, PortMappingIsWhatTheWindowReadsAndKeepsTheRest) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    std::ofstream(path.toStdString(), std::ios::binary)
        << "; operator's notes\r\n[Global]\r\nBusAddr=5\r\nSpeed=1\r\n[Ports]\r\nCOM1=/dev/pts/4\r\nCOM2=/dev/ttyUSB0\r\n";
    TIniFile settings(path);
    writePortMapping(settings, 1, "/tmp/demo/lornit-sim.tty");

    const TPortMap ports = ReadPortMap(settings);
    EXPECT_EQ(ports, (TPortMap{{1, "/tmp/demo/lornit-sim.tty"}, {2, "/dev/ttyUSB0"}}));
    EXPECT_EQ(readWindowLineSettings(settings).address, 5);
    EXPECT_NE(fileText(path).find("; operator's notes"), std::string::npos);
    // The old COM1 value must appear nowhere in the rewritten file.
    EXPECT_EQ(fileText(path).find("/dev/pts/4"), std::string::npos) << "the temporary terminal is gone";
}

// A line with control bytes makes writePortMapping throw EIniFileError, and the file must stay
// byte for byte as written.
TEST(WindowLineSettings, ARefusedMappingLeavesTheFileAsItWas) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    const std::string damaged = std::string("[Global]\nBusAddr=5\n\x01\x02 junk line\n");
    std::ofstream(path.toStdString(), std::ios::binary) << damaged;
    TIniFile settings(path);
    EXPECT_THROW(writePortMapping(settings, 1, "/tmp/x.tty"), EIniFileError);
    EXPECT_EQ(fileText(path), damaged);
}
