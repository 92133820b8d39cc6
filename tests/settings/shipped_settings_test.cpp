// The settings.ini the package ships is already in the layout the writer
// keeps: an operator's first change rewrites the value changed and nothing
// else (no blank lines added all over the shipped file), also after an
// administrator appended a port mapping to it.
#include "settings/ini_file.h"
#include "tests/settings/ini_invariant.h"
#include "tests/support/program_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using lornit::test::lowered;
using lornit::test::ProgramDir;
using lornit::test::SplitIni;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The one line `after` has in place of, or in addition to, `before`'s;
// "" when there is none or more than one.
std::string onlyChangedLine(const std::string& before, const std::string& after) {
    const std::vector<std::string> a = lines(before), b = lines(after);
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head &&
           a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
        ++tail;
    }
    const bool oneLine = b.size() - head - tail == 1 && a.size() - head - tail <= 1;
    return oneLine ? b[head] : "";
}

TEST(ShippedSettings, AWriteChangesOnlyTheValueWritten) {
    std::ifstream file(LORNIT_SHIPPED_SETTINGS, std::ios::binary);
    ASSERT_TRUE(file) << LORNIT_SHIPPED_SETTINGS;
    const std::string shipped{std::istreambuf_iterator<char>(file), {}};
    const auto parsed = SplitIni(shipped);
    ASSERT_TRUE(parsed.placeable);
    ASSERT_FALSE(parsed.keys.empty());

    // As shipped, and with a port mapping an administrator appended.
    for (const std::string& text : {shipped, shipped + "COM6=/dev/ttyUSB1\n"}) {
        for (const auto& [section, key, value] : parsed.keys) {
            SCOPED_TRACE("[" + section + "] " + key + " in\n" + text);
            ProgramDir dir;
            dir.writeIni(text);
            TIniFile ini(dir.iniPath());
            ini.WriteString(section, key, value);
            EXPECT_EQ(dir.readIni(), text) << "its own value";
            ini.WriteString(section, key, "7");
            EXPECT_EQ(lowered(onlyChangedLine(text, dir.readIni())), key + "=7") << dir.readIni();
        }
    }

    // lornit-sim --map adds its mapping as one line.
    ProgramDir dir;
    dir.writeIni(shipped);
    TIniFile(dir.iniPath()).WriteString("Ports", "COM1", "/dev/ttyUSB0");
    EXPECT_EQ(onlyChangedLine(shipped, dir.readIni()), "COM1=/dev/ttyUSB0") << dir.readIni();
}

}  // namespace
