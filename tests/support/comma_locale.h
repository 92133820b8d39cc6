// ru_RU.UTF-8, the locale the operators' machines run: its decimal point is
// a comma, which printf and strtod follow once a program has called
// setlocale (as QCoreApplication does). Made with localedef into a folder of
// the test run's own (LOCPATH), since machines seldom have it compiled.
#pragma once

#include "tests/support/tool_run.h"

#include <QString>
#include <QTemporaryDir>

#include <clocale>
#include <cstdlib>

namespace lornit::test {

struct CommaLocale {
    QString name = QStringLiteral("ru_RU.UTF-8");
    QString path;     // for LOCPATH
    QString missing;  // why it could not be made; empty when it was
};

inline const CommaLocale& RussianLocale() {
    static QTemporaryDir dir;
    static const CommaLocale locale = [] {
        CommaLocale l;
        l.path = dir.path();
        const ToolRun made = RunTool(QStringLiteral("localedef"),
                                     {QStringLiteral("-i"), QStringLiteral("ru_RU"), QStringLiteral("-f"),
                                      QStringLiteral("UTF-8"), dir.filePath(l.name)},
                                     {.timeoutMs = 60000});
        if (made.exitCode != 0) {
            l.missing = QStringLiteral("localedef could not make ru_RU.UTF-8 (its source comes with Debian's "
                                       "locales package): ") +
                        made.err;
        }
        return l;
    }();
    return locale;
}

// This process's numbers written and read as under ru_RU.UTF-8, for one
// scope. Sets LOCPATH for the process, which the tests' own children see.
class CommaNumbers {
public:
    CommaNumbers() {
        const CommaLocale& l = RussianLocale();
        if (!l.missing.isEmpty()) {
            missing_ = l.missing;
            return;
        }
        ::setenv("LOCPATH", l.path.toLocal8Bit().constData(), 1);
        if (std::setlocale(LC_NUMERIC, l.name.toLatin1().constData()) == nullptr) {
            missing_ = QStringLiteral("setlocale refused ") + l.name;
        }
    }
    ~CommaNumbers() { std::setlocale(LC_NUMERIC, "C"); }
    CommaNumbers(const CommaNumbers&) = delete;
    CommaNumbers& operator=(const CommaNumbers&) = delete;

    const QString& missing() const { return missing_; }

private:
    QString missing_;
};

}  // namespace lornit::test
