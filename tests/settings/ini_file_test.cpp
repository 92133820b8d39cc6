// The ini file on its own: the integer rule, case-insensitive lookup,
// atomic replacement, and files that are damaged or odd.
#include "settings/ini_file.h"
#include "settings/settings_schema.h"
#include "tests/support/program_dir.h"

#include <QDir>

#include <cstdint>

namespace {

using lornit::test::ProgramDir;

// A string literal with its embedded NUL bytes.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
    // N counts the literal's closing NUL, so N - 1 keeps every byte, embedded NULs included;
    // building the string from the pointer alone would stop at the first NUL.
    return std::string(text, N - 1);
}

// Accepted: leading blanks, one sign on a decimal, leading zeros, and hex after 0x, 0X or $.
// Refused: trailing blanks, a sign before hex, fractions, exponents, and anything outside the
// signed 32-bit range, such as 2147483648 or 0x80000000.
TEST(IniInteger, DecimalWithBlanksAndSignOrHexWithPrefix) {
    struct Case {
        const char* text;
        bool ok;
        std::int32_t value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"17", true, 17},
        {"  17", true, 17},
        {"\t-5", true, -5},
        {"+5", true, 5},
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"0x1F", true, 31},
        {"0X1f", true, 31},
        {"$1F", true, 31},
        {" $ff", true, 255},
        {"0x7FFFFFFF", true, 2147483647},
        {"00000000000000000000012", true, 12},
        {"", false, 0},
        {"   ", false, 0},
        {"-", false, 0},
        {"+", false, 0},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999999", false, 0},
        {"0x80000000", false, 0},
        {"0x", false, 0},
        {"$", false, 0},
        {"0x1G", false, 0},
        {"12abc", false, 0},
        {"12 ", false, 0},
        {"1.5", false, 0},
        {"1e2", false, 0},
        {"- 5", false, 0},
        {"--5", false, 0},
        {"-0x10", false, 0},
        {"fast", false, 0},
    };
    for (const Case& c : cases) {
        // Seeded with -77 so the second check shows both that a refused text leaves the output
        // untouched and that an accepted "0" really stored 0.
        std::int32_t value = -77;
        EXPECT_EQ(ParseIniInteger(c.text, value), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.ok ? c.value : -77) << '"' << c.text << '"';
    }
}

// Both the command lines and the [Ports] keys name ports this way, so a
// name one takes the other must take too.
TEST(ComPortName, ReadsBackWhatItWritesInAnyCaseAndNothingElse) {
    // Each boundary port number must come back unchanged after turning into a name and back.
    for (const int n : {kFirstComPort, kWindowComPorts, kLastComPort}) {
        EXPECT_EQ(ComPortNumber(ComPortName(n)), n);
    }
    // The COM prefix matches in any case, and leading zeros are allowed; blanks, signs, 1000 and
    // above, a different letter or a non-ASCII first byte give no number.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"com7", 7}, {"Com7", 7}, {"COM007", 7}, {"COM0", 0}, {"COM999", 999},
        {"COM", std::nullopt}, {"COM1000", std::nullopt}, {"COM 7", std::nullopt}, {"COM7 ", std::nullopt},
        {"COM-7", std::nullopt}, {"COM+7", std::nullopt}, {"CON7", std::nullopt}, {"/dev/ttyS0", std::nullopt},
        {"\xC3OM7", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [name, number] : cases) {
        EXPECT_EQ(ComPortNumber(name), number) << '"' << name << '"';
    }
}

TEST(IniFile, ReadsDefaultsForWhatIsMissing) {
    // Nothing has been written yet, so the first two reads find no file and return their defaults.
    ProgramDir dir;
    TIniFile ini(dir.iniPath());
    EXPECT_EQ(ini.ReadInteger("Global", "ComPort", 1), 1);
    EXPECT_EQ(ini.ReadString("Global", "ComPort", "x"), "x");
    dir.writeIni("[Global]\nSpeed=1\n");
    EXPECT_EQ(ini.ReadInteger("Global", "ComPort", 1), 1);
    EXPECT_EQ(ini.ReadInteger("Other", "Speed", 0), 0);
    // Section and key names match whatever their case.
    EXPECT_EQ(ini.ReadInteger("GLOBAL", "speed", 0), 1);
    // Reads must leave the file absent or exactly as it was written.
    EXPECT_FALSE(dir.iniExists() && dir.readIni() != "[Global]\nSpeed=1\n");
}

TEST(IniFile, EveryReadSeesTheFileAsItIsNow) {
    ProgramDir dir;
    // The object caches nothing between reads, so each changed file on disk is seen by the next
    // read.
    TIniFile ini(dir.iniPath());
    dir.writeIni("[Global]\nBusAddr=1\n");
    EXPECT_EQ(ini.ReadInteger("Global", "BusAddr", 0), 1);
    dir.writeIni("[Global]\nBusAddr=2\n");
    EXPECT_EQ(ini.ReadInteger("Global", "BusAddr", 0), 2);
}

TEST(IniFile, FirstOfDuplicateKeysIsReadAndAWriteKeepsOtherDuplicates) {
    ProgramDir dir;
    dir.writeIni("[Global]\nBusAddr=1\nBusAddr=2\n[X]\na=1\na=2\n");
    TIniFile ini(dir.iniPath());
    // The first BusAddr wins. The write replaces only that line and keeps BusAddr=2 and both [X]
    // duplicates. The expected text also gains two blank lines before [X].
    EXPECT_EQ(ini.ReadInteger("Global", "BusAddr", 0), 1);
    ini.WriteInteger("Global", "BusAddr", 5);
    EXPECT_EQ(dir.readIni(), "[Global]\nBusAddr=5\nBusAddr=2\n\n\n[X]\na=1\na=2\n");
}

TEST(IniFile, WriteCreatesFileSectionAndKey) {
    ProgramDir dir;
    TIniFile ini(dir.iniPath());
    // With no file yet, the first write creates it with one section and one key.
    ini.WriteInteger("Global", "Speed", 1);
    EXPECT_EQ(dir.readIni(), "[Global]\nSpeed=1\n");
    // Section matching ignores case, so this adds to the existing [Global]. A new key keeps its
    // own spelling, while a matched one keeps its old spelling and only its value changes
    // (Speed=0).
    ini.WriteInteger("global", "BUSADDR", -7);
    EXPECT_EQ(dir.readIni(), "[Global]\nSpeed=1\nBUSADDR=-7\n");
    ini.WriteInteger("GLOBAL", "speed", 0);
    EXPECT_EQ(dir.readIni(), "[Global]\nSpeed=0\nBUSADDR=-7\n");
}

TEST(IniFile, ByteOrderMarkIsReadThroughAndKept) {
    ProgramDir dir;
    // The mark is skipped for parsing and written back at the head of the new text.
    dir.writeIni("\xEF\xBB\xBF[Global]\nBusAddr=7\n");
    TIniFile ini(dir.iniPath());
    EXPECT_EQ(ini.ReadInteger("Global", "BusAddr", 0), 7);
    ini.WriteInteger("Global", "BusAddr", 8);
    EXPECT_EQ(dir.readIni(), "\xEF\xBB\xBF[Global]\nBusAddr=8\n");
}

TEST(IniFile, CommentsAfterTheLastEntryAndCommentOnlyFilesSurvive) {
    // A comment after the last entry stays in place. With no section yet, [Global] is added after
    // two blank lines. In the third case it follows the first comment, and the comment after the
    // blank line ends up below the new key.
    const std::pair<std::string, std::string> cases[] = {
        {"[Global]\nBusAddr=1\n; end\n\n# really the end\n",
         "[Global]\nBusAddr=2\n; end\n\n# really the end\n"},
        {"; only a comment\n", "; only a comment\n\n\n[Global]\nBusAddr=2\n"},
        {"; first\n\n; second\n", "; first\n\n\n[Global]\nBusAddr=2\n; second\n"},
    };
    for (const auto& [before, after] : cases) {
        ProgramDir dir;
        dir.writeIni(before);
        TIniFile(dir.iniPath()).WriteInteger("Global", "BusAddr", 2);
        EXPECT_EQ(dir.readIni(), after) << before;
    }
}

// Damaged files never crash a read; they read as defaults.
TEST(IniFile, JunkAndHugeLinesReadAsDefaults) {
    ProgramDir dir;
    TIniFile ini(dir.iniPath());
    std::string junk;
    // Deterministic bytes: 131 is odd, so i * 131 + 7 taken mod 256 runs through all 256 byte
    // values, NUL included.
    for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 131 + 7) % 256));
    // Each file breaks the parser in a different way: random bytes, a value far beyond 32 bits, a
    // megabyte of '[' on one line, an unclosed section header, and a NUL right after '='.
    const std::string files[] = {
        junk,
        "[Global]\nBusAddr=" + std::string(1 << 20, '9') + "\n",
        std::string(1 << 20, '[') + "\n[Global]\nSpeed=x\n",
        "[Global\nBusAddr=5\n",
        bytes("[Global]\nBusAddr=\0" "5\n"),
    };
    for (const std::string& file : files) {
        dir.writeIni(file);
        // The defaults differ from every value in the files, so a partly parsed 5 or 9 would show.
        EXPECT_EQ(ini.ReadInteger("Global", "BusAddr", 3), 3);
        EXPECT_EQ(ini.ReadInteger("Global", "Speed", 0), 0);
    }
}

TEST(IniFile, FailedWriteThrowsNamesTheFileAndLeavesItAsItWas) {
    ProgramDir dir;
    // The NUL sits between the entries and [Ports]. The write must be refused rather than drop
    // what follows, and the file is compared byte for byte afterward.
    const std::string withNul = bytes("[Global]\nBusAddr=1\n\0[Ports]\nCOM1=/dev/x\n");
    dir.writeIni(withNul);
    TIniFile ini(dir.iniPath());
    try {
        ini.WriteInteger("Global", "BusAddr", 2);
        FAIL() << "a write that would drop the text behind a NUL byte went through";
    } catch (const EIniFileError& e) {
        // The message names the path with native separators and ends with a full stop.
        EXPECT_EQ(std::string(e.what()),
                  "Unable to write to " + QDir::toNativeSeparators(dir.iniPath()).toStdString() + ".");
    }
    EXPECT_EQ(dir.readIni(), withNul);

    // A directory in the file's place.
    ProgramDir other;
    // A directory named settings.ini stands where the file would be created or replaced.
    ASSERT_TRUE(QDir(other.dirPath()).mkdir("settings.ini"));
    EXPECT_THROW(TIniFile(other.iniPath()).WriteInteger("Global", "Speed", 1), EIniFileError);
    // A directory that does not exist.
    EXPECT_THROW(TIniFile(other.dirPath() + "/missing/settings.ini").WriteInteger("Global", "Speed", 1),
                 EIniFileError);
}

TEST(IniFile, WriteKeepsTheFilePermissions) {
    ProgramDir dir;
    dir.writeIni("[Global]\nSpeed=0\n");
    const auto mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
    ASSERT_TRUE(QFile::setPermissions(dir.iniPath(), mode));
    TIniFile(dir.iniPath()).WriteInteger("Global", "Speed", 1);
    // 0x7077 keeps the owner, group and other bits of QFileDevice and leaves out the 0x0700 user
    // bits, which describe the current user rather than the file's stored mode.
    const auto classes = QFileDevice::Permissions(0x7077);  // owner, group, other
    EXPECT_EQ(QFile::permissions(dir.iniPath()) & classes, mode & classes);
}

}  // namespace
