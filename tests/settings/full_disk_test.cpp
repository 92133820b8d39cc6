// A full disk: a write either replaces settings.ini with its complete new
// content or leaves it byte for byte as it was, and says so. Tested on a
// small tmpfs of its own, so the rest of the machine never fills up.
#include "settings/ini_file.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <string>

#ifdef __linux__
#include "tests/support/small_disk.h"
#endif

namespace {

#ifdef __linux__

constexpr std::size_t kDiskSize = 64 * 1024;

// A tmpfs of kDiskSize bytes on a fresh directory, unmounted at the end.
class SmallDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!disk_.mounted()) {
            GTEST_SKIP() << disk_.why();
        }
    }

    QString path(const char* name) const { return disk_.path(name); }

    static bool write(const QString& file, const std::string& data) {
        QFile f(file);
        return f.open(QIODevice::WriteOnly) &&
               f.write(data.data(), static_cast<qint64>(data.size())) == static_cast<qint64>(data.size()) &&
               f.flush();
    }
    static std::string read(const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }

    // Fills the disk until no more than `leave` bytes are free.
    void fill(std::size_t leave) { ASSERT_TRUE(disk_.fill(leave)); }

private:
    lornit::test::SmallDisk disk_{kDiskSize};
};

// Smaller and larger than the 16 KiB a buffered writer holds back; a disk
// with nothing free and one with a page free.
TEST_F(SmallDisk, AFailedWriteLeavesTheFileAsItWasAndSaysSo) {
    const struct {
        const char* name;
        std::size_t comment;  // length of a comment line making up the size
        std::size_t leave;    // bytes left free
    } cases[] = {
        {"small file, disk full", 100, 0},
        {"small file, a page free", 100, 4096},
        {"file above 16 KiB, disk full", 20 * 1024, 0},
        {"file above 16 KiB, a page free", 20 * 1024, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString ini = path("settings.ini");
        const std::string before = "; operator settings\n;" + std::string(c.comment, 'c') +
                                   "\n[Global]\nComPort=2\nSpeed=1\nBusAddr=17\n\n\n[Ports]\nCOM1=/dev/ttyUSB0\n";
        ASSERT_TRUE(write(ini, before));
        fill(c.leave);

        TIniFile settings(ini);
        try {
            settings.WriteString("Global", "Note", std::string(6000, 'n'));
            FAIL() << "a write that could not reach the disk went through";
        } catch (const EIniFileError& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + QDir::toNativeSeparators(ini).toStdString() + ".");
        }
        EXPECT_TRUE(read(ini) == before) << "the file changed: " << read(ini).size() << " bytes";
        EXPECT_EQ(QDir(path("")).entryList(QDir::Files | QDir::Hidden), (QStringList{"filler", "settings.ini"}))
            << "a temporary file was left behind";

        // With room again, the same write goes through whole.
        ASSERT_TRUE(QFile::remove(path("filler")));
        settings.WriteString("Global", "Note", std::string(6000, 'n'));
        EXPECT_EQ(settings.ReadString("Global", "Note", ""), std::string(6000, 'n'));
        EXPECT_EQ(settings.ReadString("Ports", "COM1", ""), "/dev/ttyUSB0");
        ASSERT_TRUE(QFile::remove(ini));
    }
}

#endif

}  // namespace
