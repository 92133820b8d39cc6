// What lornit-read writes for an address scan.
#include "cli/formats.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

using namespace lornit::cli;

// The escape character becomes "\x1b" and the newline inside the text becomes "\x0a", while the
// row's own line end stays a real newline.
TEST(Formats, ScanTableEscapesDeviceTexts) {
    EXPECT_TRUE(ScanTable({{1, QStringLiteral("OK\x1b[2J\n")}}).contains(QStringLiteral("OK\\x1b[2J\\x0a\n")));
}

TEST(Formats, ScanResults) {
    // With no results there is a single message line. Addresses are right-aligned under the
    // "Address" header, so 7 and 128 line up.
    EXPECT_EQ(ScanTable({}), QStringLiteral("no device answered\n"));
    EXPECT_EQ(ScanTable({{7, QStringLiteral("A")}, {128, QStringLiteral("B")}}),
              QStringLiteral("Address  Identification\n      7  A\n    128  B\n"));
    const QJsonArray a = QJsonDocument::fromJson(ScanJson({{7, QStringLiteral("A")}})).array();
    ASSERT_EQ(a.size(), 1);
    EXPECT_EQ(a[0].toObject()[QStringLiteral("address")].toInt(), 7);
}

}  // namespace
