// lornit-read's output formats as pure functions of one reading.
#include "formats.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

using namespace lornit::cli;

lornit::Reading Sample() {
    lornit::Reading r;
    r.id = QStringLiteral("ЛОРНИТ-16");
    r.version = QStringLiteral("v 2.07");
    r.counts[0] = 4294967295u;
    r.counts[15] = 7;
    r.breaks[0] = true;
    r.shorts[15] = true;
    r.limits = {false, true, false, true};
    r.countsRead = r.statusRead = r.limitsRead = true;
    return r;
}

const ReadingSource kSource{QStringLiteral("/dev/ttyS0"), 19200, 5};

TEST(Formats, TextTableLinesUpEveryColumn) {
    const QString text = TextReport(kSource, Sample());
    EXPECT_TRUE(text.startsWith(QStringLiteral("Port:      /dev/ttyS0, 19200 baud, address 5\n"
                                               "Device:    ЛОРНИТ-16\nSoftware:  v 2.07\n\n"
                                               "Channel       Count  Break  Short\n"
                                               "      1  4294967295    YES      -\n")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\n     16           7      -    YES\n")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("\nLimit switches:  #1 off  #2 ON  #3 off  #4 ON\n")));
}

TEST(Formats, JsonCarriesEveryField) {
    const QJsonObject o = QJsonDocument::fromJson(JsonReport(kSource, "2026-12-15T10:04:05.123Z", Sample())).object();
    EXPECT_EQ(o[QStringLiteral("timestamp")].toString(), QStringLiteral("2026-12-15T10:04:05.123Z"));
    EXPECT_EQ(o[QStringLiteral("result")].toInt(-1), 0);
    EXPECT_EQ(o[QStringLiteral("port")].toString(), QStringLiteral("/dev/ttyS0"));
    EXPECT_EQ(o[QStringLiteral("speed")].toInt(), 19200);
    EXPECT_EQ(o[QStringLiteral("address")].toInt(), 5);
    EXPECT_EQ(o[QStringLiteral("id")].toString(), QStringLiteral("ЛОРНИТ-16"));
    EXPECT_EQ(o[QStringLiteral("counts")].toArray()[0].toInteger(), 4294967295LL);
    EXPECT_TRUE(o[QStringLiteral("break")].toArray()[0].toBool());
    EXPECT_TRUE(o[QStringLiteral("short_circuit")].toArray()[15].toBool());
    EXPECT_EQ(o[QStringLiteral("limit_switches")].toArray(), (QJsonArray{false, true, false, true}));
}

TEST(Formats, JsonLineIsOneCompactObjectWithNullsWhereTheCycleStopped) {
    lornit::Reading partial = Sample();
    partial.statusRead = partial.limitsRead = false;
    partial.result = 2;
    const QByteArray line = JsonLine(kSource, "T", partial);
    ASSERT_TRUE(line.endsWith('\n'));
    EXPECT_EQ(line.count('\n'), 1);
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    EXPECT_EQ(o[QStringLiteral("result")].toInt(), 2);
    EXPECT_EQ(o[QStringLiteral("counts")].toArray().size(), 16);
    EXPECT_TRUE(o[QStringLiteral("break")].isNull());
    EXPECT_TRUE(o[QStringLiteral("limit_switches")].isNull());
}

TEST(Formats, DeviceTextsCannotDriveTheTerminal) {
    lornit::Reading hostile = Sample();
    hostile.id = QStringLiteral("OK\x1b[2J\x1b]0;PWNED\a\n      1  4242424242  YES  YES");
    hostile.version = QStringLiteral("a\\b\u009b");
    const QString text = TextReport(kSource, hostile);
    for (const QChar ch : text) {
        EXPECT_TRUE(ch == u'\n' || ch.unicode() >= 0x20) << "control character " << int(ch.unicode());
    }
    EXPECT_TRUE(text.contains(QStringLiteral("Device:    OK\\x1b[2J\\x1b]0;PWNED\\x07\\x0a      1  4242424242  YES  YES\n")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Software:  a\\x5cb\\x9b\n")));
    EXPECT_EQ(text.count(QStringLiteral("4242424242")), 1) << "no forged row of its own";
    EXPECT_TRUE(ScanTable({{1, hostile.id}}).contains(QStringLiteral("OK\\x1b[2J")));
}

TEST(Formats, CsvLeavesWhatTheCycleDidNotReachEmpty) {
    const QStringList header = CsvHeader().trimmed().split(QLatin1Char(','));
    ASSERT_EQ(header.size(), 54);
    EXPECT_EQ(header[2], QStringLiteral("count_1"));
    EXPECT_EQ(header[18], QStringLiteral("break_1"));
    EXPECT_EQ(header[34], QStringLiteral("short_1"));
    EXPECT_EQ(header[53], QStringLiteral("limit_4"));

    const QStringList full = CsvRow("T", Sample()).trimmed().split(QLatin1Char(','));
    ASSERT_EQ(full.size(), 54);
    EXPECT_EQ(full.mid(0, 3), (QStringList{"T", "0", "4294967295"}));
    EXPECT_EQ(full[18], QStringLiteral("1"));
    EXPECT_EQ(full[49], QStringLiteral("1"));
    EXPECT_EQ(full[51], QStringLiteral("1"));

    lornit::Reading partial = Sample();
    partial.statusRead = partial.limitsRead = false;
    partial.result = 2;
    const QStringList cut = CsvRow("T", partial).trimmed().split(QLatin1Char(','), Qt::KeepEmptyParts);
    ASSERT_EQ(cut.size(), 54);
    EXPECT_EQ(cut[1], QStringLiteral("2"));
    EXPECT_EQ(cut[17], QStringLiteral("7"));
    for (int i = 18; i < 54; ++i) {
        EXPECT_TRUE(cut[i].isEmpty()) << i;
    }
}

TEST(Formats, ScanResults) {
    EXPECT_EQ(ScanTable({}), QStringLiteral("no device answered\n"));
    EXPECT_EQ(ScanTable({{7, QStringLiteral("A")}, {128, QStringLiteral("B")}}),
              QStringLiteral("Address  Identification\n      7  A\n    128  B\n"));
    const QJsonArray a = QJsonDocument::fromJson(ScanJson({{7, QStringLiteral("A")}})).array();
    ASSERT_EQ(a.size(), 1);
    EXPECT_EQ(a[0].toObject()[QStringLiteral("address")].toInt(), 7);
}

}  // namespace
