// The bash completions in packaging/bash-completion, run by bash as the
// shell runs them: each program's every option, and the values they offer.
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

namespace {

struct Program {
    const char* name;
    const char* path;
};
const Program kPrograms[] = {{"lornit-read", LORNIT_READ_PATH}, {"lornit-sim", LORNIT_SIM_PATH}};

// What `program words...` completes the last word to, one candidate a line.
QStringList complete(const QString& program, const QStringList& words) {
    // The call below passes the script path as $0 and the program name plus the words as "$@", so
    // COMP_WORDS starts with the program and COMP_CWORD = $# - 1 points at the last word: for the
    // words {"-s", ""} that is index 2, the empty word being completed.
    QString function = program;
    // The script's completion function is an underscore plus the program name with dashes turned
    // into underscores, so "lornit-read" is called as _lornit_read.
    function.replace(QLatin1Char('-'), QLatin1Char('_'));
    // The function's own status is not checked: compopt fails outside a
    // real completion, and bash ignores it there anyway.
    lornit::test::ChildProcess bash(
        QStringLiteral("bash"),
        QStringList{QStringLiteral("--norc"), QStringLiteral("-c"),
                    QStringLiteral("source \"$0\" && COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && { _%1; "
                                   "printf '%s\\n' \"${COMPREPLY[@]}\"; }")
                        .arg(function),
                    QStringLiteral(LORNIT_COMPLETIONS_DIR "/") + program, program}
            << words);
    // A completion that hangs gives one placeholder candidate after 10 s, so the comparison fails
    // with a readable value instead of stalling the test.
    if (!bash.waitForExit(10000)) {
        return {QStringLiteral("<timed out>")};
    }
    // The exit status is that of the && chain, so a script that cannot be sourced shows up here
    // with bash's stderr; the candidates are still returned.
    EXPECT_EQ(bash.exitCode(), 0) << program.toStdString() << ": " << bash.readErr().toStdString();
    // Sorted, as bash shows them.
    QStringList candidates = QString::fromUtf8(bash.readOut()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Sorting makes the result independent of how COMPREPLY was filled, so callers can compare it
    // with a sorted expected list joined into one string.
    candidates.sort();
    return candidates;
}

// For each program, the option names are scraped from its --help, and each one must be among the
// completions of a lone "-".
TEST(BashCompletion, OffersEveryOptionTheProgramsHelpShows) {
    // Option lines of both help texts: "  -p, --port <port>", "  --baud RATE".
    static const QRegularExpression optionLine(QStringLiteral("^\\s+(-\\w, )?(--[a-z][a-z0-9-]*)"),
                                               QRegularExpression::MultilineOption);
    for (const Program& p : kPrograms) {
        lornit::test::ChildProcess help(QString::fromLatin1(p.path), {QStringLiteral("--help")});
        ASSERT_TRUE(help.waitForExit(10000)) << p.name;
        const QString text = QString::fromUtf8(help.readOut());
        QStringList shown;
        // For "  -p, --port <port>", group 1 is "-p, ", cut by left(2) to "-p", and group 2 is
        // "--port"; both must be offered. A line without a short form adds only the long one.
        for (auto it = optionLine.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (m.hasCaptured(1)) {
                shown << m.captured(1).left(2);
            }
            shown << m.captured(2);
        }
        // The floor of ten catches a pattern that matches too little, which would otherwise pass
        // with nothing to check; the help text is printed on failure.
        ASSERT_GE(shown.size(), 10) << p.name << " --help:\n" << text.toStdString();
        const QStringList completed = complete(QLatin1String(p.name), {QStringLiteral("-")});
        // A set, so each option lookup does not scan the list; duplicate candidates collapse.
        const QSet<QString> offered(completed.begin(), completed.end());
        for (const QString& option : shown) {
            EXPECT_TRUE(offered.contains(option)) << p.name << " does not complete " << option.toStdString();
        }
    }
}

TEST(BashCompletion, OffersTheValuesAnOptionTakes) {
    // The prefix "CO" after --map is expected to offer all six of these.
    const QStringList ports{QStringLiteral("COM1"), QStringLiteral("COM2"), QStringLiteral("COM3"),
                            QStringLiteral("COM4"), QStringLiteral("COM5"), QStringLiteral("COM6")};
    // The last word is the one completed. An empty word asks what follows the option,
    // "--opt=prefix" completes in place keeping "--opt=", a finished value such as "5" after
    // --attempts comes back unchanged, and an empty expected list means no candidates.
    const struct {
        const char* program;
        QStringList words;
        QStringList expected;
    } cases[] = {
        {"lornit-read", {QStringLiteral("--sp")}, {QStringLiteral("--speed")}},
        {"lornit-read", {QStringLiteral("-s"), QString()}, {QStringLiteral("9600"), QStringLiteral("19200")}},
        {"lornit-read", {QStringLiteral("--speed=1")}, {QStringLiteral("--speed=19200")}},
        {"lornit-read", {QStringLiteral("--attempts"), QStringLiteral("5")}, {QStringLiteral("5")}},
        {"lornit-read", {QStringLiteral("--metrics-textfile"), QStringLiteral("/et")}, {QStringLiteral("/etc")}},
        {"lornit-read", {QStringLiteral("--metrics"), QString()}, {}},
        {"lornit-sim", {QStringLiteral("--ver")}, {QStringLiteral("--verbose"), QStringLiteral("--version")}},
        {"lornit-sim", {QStringLiteral("--baud"), QString()}, {QStringLiteral("9600"), QStringLiteral("19200")}},
        {"lornit-sim", {QStringLiteral("--baud=9")}, {QStringLiteral("--baud=9600")}},
        {"lornit-sim", {QStringLiteral("--speed"), QString()}, {QStringLiteral("9600"), QStringLiteral("19200")}},
        {"lornit-sim", {QStringLiteral("--speed=1")}, {QStringLiteral("--speed=19200")}},
        {"lornit-sim", {QStringLiteral("--map"), QStringLiteral("CO")}, ports},
        {"lornit-sim", {QStringLiteral("--map=COM6")}, {QStringLiteral("--map=COM6")}},
        {"lornit-sim", {QStringLiteral("--address"), QString()}, {}},
    };
    for (const auto& c : cases) {
        QStringList expected = c.expected;
        // Sorted as complete() sorts, so the order of the literals above does not matter.
        expected.sort();
        EXPECT_EQ(complete(QLatin1String(c.program), c.words).join(QLatin1Char(' ')).toStdString(),
                  expected.join(QLatin1Char(' ')).toStdString())
            << c.program << " " << c.words.join(QLatin1Char(' ')).toStdString();
    }
    // Files, for the paths either program takes.
    const QStringList files = complete(QStringLiteral("lornit-sim"), {QStringLiteral("--link"), QStringLiteral("/et")});
    // Only /etc is required, since what else under the root starts with "et" varies by machine.
    EXPECT_TRUE(files.contains(QStringLiteral("/etc"))) << files.join(QLatin1Char(' ')).toStdString();
}

}  // namespace
