// A directory standing for the program's own, with its settings.ini: for
// the window's tests and for those of the settings file alone (QtCore only).
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <string>

namespace lornit::test {

// A directory standing for the program's own, with helpers for settings.ini.
class ProgramDir {
public:
    ProgramDir() { EXPECT_TRUE(dir_.isValid()); }

    QString exePath() const { return dir_.path() + QStringLiteral("/lornit"); }
    QString dirPath() const { return dir_.path(); }
    QString iniPath() const { return dir_.path() + QStringLiteral("/settings.ini"); }

    void writeIni(const std::string& text) const {
        QFile file(iniPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.data(), static_cast<qint64>(text.size()));
    }
    bool iniExists() const { return QFile::exists(iniPath()); }
    std::string readIni() const {
        QFile file(iniPath());
        if (!file.open(QIODevice::ReadOnly)) return {};
        return file.readAll().toStdString();
    }

private:
    QTemporaryDir dir_;
};

}  // namespace lornit::test
