#include <gtest/gtest.h>

#include <QCoreApplication>

// QSerialPort expects an application object, as in the window program.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
