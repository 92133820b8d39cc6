// What --list-ports says about a port, in-process: the stable name found
// among links as udev lays them out, and the text and JSON forms.
#include "cli/port_list.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonValue>
#include <QTemporaryDir>

namespace {

using lornit::cli::PortFacts;
using lornit::cli::PortJson;
using lornit::cli::PortLine;
using lornit::cli::StableName;

TEST(PortList, StableNameIsTheLinkLeadingToThePort) {
    // dev/ stands for /dev, dev/serial/by-id for udev's links: relative
    // ones as udev makes them, an absolute one, one broken, and a plain
    // file that only shares a name.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QDir dev(root.filePath(QStringLiteral("dev")));
    ASSERT_TRUE(dev.mkpath(QStringLiteral("serial/by-id")));
    for (const char* node : {"ttyUSB0", "ttyUSB1", "ttyS0", "ttyACM0"}) {
        QFile f(dev.filePath(QLatin1String(node)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString byId = dev.filePath(QStringLiteral("serial/by-id"));
    const auto link = [&](const QString& target, const char* name) {
        ASSERT_TRUE(QFile::link(target, byId + QLatin1Char('/') + QLatin1String(name))) << name;
    };
    link(QStringLiteral("../../ttyUSB0"), "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    link(dev.filePath(QStringLiteral("ttyUSB1")), "usb-Prolific_PL2303-if00-port0");
    link(QStringLiteral("../../ttyUSB9"), "usb-gone-if00-port0");
    QFile plain(byId + QStringLiteral("/ttyACM0"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    // Another name for ttyUSB0 itself, as --link or a user's own link makes.
    ASSERT_TRUE(QFile::link(dev.filePath(QStringLiteral("ttyUSB0")), root.filePath(QStringLiteral("alias"))));

    const QString ftdi = byId + QStringLiteral("/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    const struct {
        QString path;
        QString expected;
    } cases[] = {
        {dev.filePath(QStringLiteral("ttyUSB0")), ftdi},
        {root.filePath(QStringLiteral("alias")), ftdi},
        {dev.filePath(QStringLiteral("ttyUSB1")), byId + QStringLiteral("/usb-Prolific_PL2303-if00-port0")},
        {dev.filePath(QStringLiteral("ttyS0")), {}},
        {dev.filePath(QStringLiteral("ttyACM0")), {}},    // a namesake that is no link
        {dev.filePath(QStringLiteral("ttyUSB9")), {}},    // gone: the broken link is not its name
        {QString(), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StableName(byId, c.path), c.expected) << c.path.toStdString();
    }
    EXPECT_EQ(StableName(root.filePath(QStringLiteral("no-such-folder")), dev.filePath(QStringLiteral("ttyUSB0"))),
              QString())
        << "a machine without USB adapters has no by-id folder";
}

TEST(PortList, TextAndJsonSayWhatIsKnownAndNothingElse) {
    PortFacts usb;
    usb.name = QStringLiteral("ttyUSB0");
    usb.path = QStringLiteral("/dev/ttyUSB0");
    usb.byId = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    usb.serialNumber = QStringLiteral("A50285BI");
    usb.vendorId = 0x0403;
    usb.productId = 0x6001;
    usb.description = QStringLiteral("FT232R USB UART");
    usb.manufacturer = QStringLiteral("FTDI");
    EXPECT_EQ(PortLine(usb), QStringLiteral("/dev/ttyUSB0  FT232R USB UART (FTDI)  usb 0403:6001  serial A50285BI  "
                                            "by-id /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"));
    const QJsonObject full = PortJson(usb);
    EXPECT_EQ(full, (QJsonObject{{"name", "ttyUSB0"},
                                 {"path", "/dev/ttyUSB0"},
                                 {"by_id", usb.byId},
                                 {"serial_number", "A50285BI"},
                                 {"vendor_id", "0403"},
                                 {"product_id", "6001"},
                                 {"description", "FT232R USB UART"},
                                 {"manufacturer", "FTDI"}}));

    PortFacts builtIn;
    builtIn.name = QStringLiteral("ttyS0");
    builtIn.path = QStringLiteral("/dev/ttyS0");
    EXPECT_EQ(PortLine(builtIn), QStringLiteral("/dev/ttyS0"));
    const QJsonObject bare = PortJson(builtIn);
    for (const char* key : {"by_id", "serial_number", "vendor_id", "product_id"}) {
        EXPECT_TRUE(bare.contains(QLatin1String(key)) && bare[QLatin1String(key)].isNull()) << key;
    }
    EXPECT_EQ(bare[QStringLiteral("description")], QJsonValue(QString()));

    // Ids below 0x1000 keep their leading zeros; hex is lowercase.
    PortFacts ids = builtIn;
    ids.vendorId = 0x00ab;
    ids.productId = 0xEA60;
    EXPECT_EQ(PortLine(ids), QStringLiteral("/dev/ttyS0  usb 00ab:ea60"));
    EXPECT_EQ(PortJson(ids)[QStringLiteral("vendor_id")].toString(), QStringLiteral("00ab"));
    EXPECT_EQ(PortJson(ids)[QStringLiteral("product_id")].toString(), QStringLiteral("ea60"));
}

TEST(PortList, AnAdaptersOwnTextsReachTheTerminalEscaped) {
    // USB descriptors are whatever the adapter's maker (or a forger) wrote.
    PortFacts hostile;
    hostile.path = QStringLiteral("/dev/ttyUSB0");
    hostile.description = QStringLiteral("UART\x1b]0;PWNED\a");
    hostile.manufacturer = QStringLiteral("X\nY");
    hostile.serialNumber = QStringLiteral("\x1b[2J");
    hostile.byId = QStringLiteral("/dev/serial/by-id/usb-\x1b[2J");
    EXPECT_EQ(PortLine(hostile), QStringLiteral("/dev/ttyUSB0  UART\\x1b]0;PWNED\\x07 (X\\x0aY)  serial \\x1b[2J  "
                                                "by-id /dev/serial/by-id/usb-\\x1b[2J"));
    EXPECT_EQ(PortJson(hostile)[QStringLiteral("manufacturer")].toString(), QStringLiteral("X\nY"))
        << "JSON escapes as JSON does";
}

}  // namespace
