// Damaged and protected settings files: binary junk, huge lines, no
// [Global] section, a read-only file, a read-only directory. Reading gives
// the defaults (or what is readable), a write either keeps everything else
// in the file or is refused with the message and leaves the file as it was,
// and the window starts on every one of them.
#include "ini_file.h"
#include "window_fixture.h"

#include <QDir>
#include <QFile>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using lornit::test::BoxRecorder;
using lornit::test::MakeForm;
using lornit::test::ProgramDir;
using lornit::test::ShowActive;
using lornit::test::TypeText;

// 10 << 20 is 10 × 1,048,576 = 10,485,760 bytes, the length of every huge line, comment and value
// below.
constexpr std::size_t kHuge = 10u << 20;  // 10 MB

// Deterministic bytes of every value, NUL and line ends included.
std::string binaryJunk(std::size_t n) {
    std::string out;
    std::uint32_t x = 0x12345678;
    for (std::size_t i = 0; i < n; ++i) {
        // x is unsigned 32-bit, so the product wraps modulo 2^32; the fixed seed gives the same
        // sequence on every run, so a failing case reproduces exactly.
        x = x * 1664525u + 1013904223u;
        // Only the top byte is kept because the low bits of a power-of-two-modulus recurrence
        // repeat with short periods.
        out.push_back(static_cast<char>(x >> 24));
    }
    return out;
}

// Splits on '\n' only, so a '\r' stays in its line; a final newline adds no empty element, while
// an inner blank line gives "". Example: "x\n\ny\n" gives "x", "", "y" and stops when start
// reaches the size.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool hasLine(const std::vector<std::string>& all, const std::string& line) {
    return std::find(all.begin(), all.end(), line) != all.end();
}

// comPort, speed and busAddr are what ReadInteger must return with the defaults 1, 0 and 0 passed
// in the test.
struct FileCase {
    const char* name;
    std::string text;
    std::int32_t comPort, speed, busAddr;  // what reads give
    // When false, WriteInteger must throw the "Unable to write to" message and the file must stay
    // byte for byte as written.
    bool writable;                         // false: the write is refused
};

std::vector<FileCase> damagedFiles() {
    // The leading ';' makes the ten-megabyte line a comment rather than junk; the two cases differ
    // in whether a write may go through.
    const std::string hugeComment = ";" + std::string(kHuge, 'c');
    return {
        {"binary junk", binaryJunk(64 * 1024), 1, 0, 0, false},
        {"binary junk without NUL bytes", [] {
             std::string j = binaryJunk(64 * 1024);
             // Each NUL becomes 'x', so this case tests junk that has no NUL byte to reject it; it
             // is still expected to be unreadable and unwritable.
             for (char& c : j) c = c == '\0' ? 'x' : c;
             return j;
         }(),
         1, 0, 0, false},
        {"one damaged line among good ones",
         "[Global]\nComPort=3\nSpeed=1\nthis line lost its equals sign\n[Ports]\nCOM1=/dev/ttyUSB0\n", 3, 1, 0,
         false},
        {"huge junk line", "[Global]\nComPort=2\n" + std::string(kHuge, 'j') + "\nBusAddr=9\n", 2, 0, 9, false},
        {"huge comment", "; operator settings\n[Global]\nComPort=4\n" + hugeComment + "\nSpeed=1\n", 4, 1, 0,
         true},
        {"huge value of another key", "[Ports]\nCOM9=/dev/" + std::string(kHuge, 'v') + "\n[Global]\nBusAddr=5\n",
         1, 0, 5, true},
        {"huge value of a key read", "[Global]\nComPort=2\nBusAddr=" + std::string(kHuge, '7') + "\n", 2, 0, 0,
         true},
        {"no [Global] section", "; kept\n[Ports]\nCOM1=/dev/ttyUSB0\n\n[Other]\nComPort=5\n", 1, 0, 0, true},
        {"empty file", "", 1, 0, 0, true},
    };
}

TEST(DamagedSettingsFile, ReadsGiveDefaultsAndAWriteLosesNothing) {
    for (const FileCase& c : damagedFiles()) {
        // Every case gets its own directory, and the trace names the case in any failure.
        SCOPED_TRACE(c.name);
        ProgramDir dir;
        dir.writeIni(c.text);
        TIniFile ini(dir.iniPath());
        EXPECT_EQ(ini.ReadInteger("Global", "ComPort", 1), c.comPort);
        EXPECT_EQ(ini.ReadInteger("Global", "Speed", 0), c.speed);
        EXPECT_EQ(ini.ReadInteger("Global", "BusAddr", 0), c.busAddr);

        // The exception is caught into an optional so that both outcomes are checked after the
        // file is read back.
        std::optional<std::string> error;
        try {
            ini.WriteInteger("Global", "Speed", 1);
        } catch (const EIniFileError& e) {
            error = e.what();
        }
        const std::string after = dir.readIni();
        if (!c.writable) {
            EXPECT_EQ(error, "Unable to write to " + QDir::toNativeSeparators(dir.iniPath()).toStdString() + ".");
            // EXPECT_TRUE on == keeps a failure from printing both texts, which can be ten
            // megabytes each.
            EXPECT_TRUE(after == c.text) << "a refused write changed the file";
            continue;
        }
        ASSERT_FALSE(error) << *error;
        EXPECT_EQ(ini.ReadInteger("Global", "Speed", 0), 1);
        EXPECT_EQ(ini.ReadInteger("Global", "ComPort", 1), c.comPort);
        // Every other line is still there, whatever the layout around it.
        const std::vector<std::string> kept = lines(after);
        for (const std::string& line : lines(c.text)) {
            // Blank lines are skipped because the layout may change, and so are "Speed=" lines
            // because the write replaces them; rfind(prefix, 0) == 0 is a starts-with test.
            if (!line.empty() && line.rfind("Speed=", 0) != 0) {
                // Only 60 characters are shown so that a lost huge line does not flood the output.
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
        // The owner execute bit stays on so that a read-only directory can still be entered and
        // its file read.
        ASSERT_TRUE(QFile::setPermissions(protectedPath, readOnly | QFileDevice::ExeOwner));
        TIniFile ini(dir.iniPath());
        EXPECT_EQ(ini.ReadInteger("Global", "ComPort", 1), 2);
        EXPECT_EQ(ini.ReadInteger("Global", "BusAddr", 0), 17);
        EXPECT_THROW(ini.WriteInteger("Global", "BusAddr", 18), EIniFileError);
        EXPECT_THROW(ini.WriteString("New", "Key", "value"), EIniFileError);
        EXPECT_EQ(dir.readIni(), text);
        // Hidden files are listed too, so even a dot-named leftover would fail the check.
        EXPECT_EQ(QDir(dir.dirPath()).entryList(QDir::Files | QDir::Hidden), QStringList{"settings.ini"})
            << "a temporary file was left behind";
        // Owner write comes back so the entries can be deleted later, since unlinking in a
        // read-only directory fails.
        QFile::setPermissions(protectedPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner);
    }
}
#endif

// The window on the same files: it starts with what can be read, shows no
// message unless it has to write, and a change the file cannot take shows
// the message and leaves the file alone.
TEST(DamagedSettingsFile, WindowStartsAndKeepsTheFile) {
    struct WindowCase {
        const char* name;
        std::string text;
        // port and speed are combo-box indexes, so ComPort=3 shows as index 2 and the default
        // ComPort 1 as index 0.
        int port, speed;
        const char* address;
        bool messageAtStart;  // the address write-back at start-up is refused
        bool writable;
    };
    const WindowCase cases[] = {
        {"binary junk", binaryJunk(64 * 1024), 0, 0, "0", false, false},
        {"huge junk line before the address", "[Global]\nComPort=2\n" + std::string(kHuge, 'j') + "\nBusAddr=9\n",
         1, 0, "9", true, false},
        {"huge comment", "[Global]\nComPort=3\nSpeed=1\n;" + std::string(kHuge, 'c') + "\nBusAddr=17\n", 2, 1, "17",
         false, true},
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
        // At start-up a box appears only when the address write-back is refused, as for the huge
        // junk line.
        ASSERT_EQ(boxes.boxes.size(), c.messageAtStart ? 1U : 0U);
        if (c.messageAtStart) {
            EXPECT_EQ(boxes.boxes[0].text, message);
            EXPECT_TRUE(dir.readIni() == c.text);
        }

        // The operator types an address.
        ShowActive(*form);
        form->mxFFE_BusAddr->selectAll();
        // With the field's text selected, typing "5" replaces it and is expected to write BusAddr.
        TypeText("5");
        const std::string after = dir.readIni();
        if (c.writable) {
            EXPECT_EQ(boxes.boxes.size(), 0U);
            EXPECT_EQ(TIniFile(dir.iniPath()).ReadInteger("Global", "BusAddr", 0), 5);
            EXPECT_TRUE(hasLine(lines(after), ";" + std::string(kHuge, 'c'))) << "the huge comment was lost";
        } else {
            // The refused write adds exactly one box to any that appeared at start-up.
            ASSERT_EQ(boxes.boxes.size(), c.messageAtStart ? 2U : 1U);
            EXPECT_EQ(boxes.boxes.back().text, message);
            EXPECT_TRUE(after == c.text) << "a refused write changed the file";
        }
        // Even when the file refuses the write, the field keeps what was typed.
        EXPECT_EQ(form->mxFFE_BusAddr->text(), "5") << "the control lost the operator's choice";
    }
}

}  // namespace
