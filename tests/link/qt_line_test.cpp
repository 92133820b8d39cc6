// The QSerialPort backend against a real pseudo-terminal, with the test
// playing the device on the master side.
#include "Umod07.h"
#include "pty.h"

#include <gtest/gtest.h>


#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
using lornit::sim::PtyPair;

namespace {

// Reads what the link wrote to the device, waiting up to `ms`.
Bytes readMaster(int fd, std::size_t want, int ms = 2000) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
            std::uint8_t buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                out.insert(out.end(), buf, buf + n);
            }
        }
    }
    return out;
}

void writeMaster(int fd, const Bytes& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

class QtLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        link.Init();
        link.SetPortMap({{1, pty.slavePath()}, {2, "/dev/lornit-no-such-port"}});
    }
    PtyPair pty;
    Tmod07 link;
};

}  // namespace

TEST_F(QtLineTest, ExchangesAFrameBothWays) {
    link.OpenPort(1, 19200);
    ASSERT_EQ(link.ErrorCode, 0);
    std::thread device([&] {
        const Bytes req = readMaster(pty.masterFd(), 7);
        EXPECT_EQ(req, (Bytes{0x55, 0x01, 0xFE, 0x00, 0x00, 0x00, 0xAB}));
        writeMaster(pty.masterFd(), {0xAA, 0x01, 0xFE, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63, 0x2D});
    });
    std::string text;
    link.ReadDeviceId(1, text);
    device.join();
    EXPECT_EQ(link.ErrorCode, 0);
    EXPECT_EQ(text, "abc");
    link.ClosePort();
}

TEST_F(QtLineTest, OpenIsExclusive) {
    link.OpenPort(1, 9600);
    ASSERT_EQ(link.ErrorCode, 0);
    Tmod07 other;
    other.Init();
    other.SetPortMap({{1, pty.slavePath()}});
    other.OpenPort(1, 9600);
    EXPECT_EQ(other.ErrorCode, 100);
    EXPECT_EQ(other.PortOpen, 0);
    link.ClosePort();
    other.OpenPort(1, 9600);
    EXPECT_EQ(other.ErrorCode, 0) << "free again once the first holder closed it";
}

TEST_F(QtLineTest, MissingPortGives100AndKeepsTheLastNumberAndSpeed) {
    link.OpenPort(1, 19200);
    ASSERT_EQ(link.ErrorCode, 0);
    link.OpenPort(2, 9600);
    EXPECT_EQ(link.ErrorCode, 100);
    EXPECT_EQ(link.PortOpen, 0);
    EXPECT_EQ(link.PortNumber, 1);
    EXPECT_EQ(link.BaudRate, 19200);
}

TEST_F(QtLineTest, SameNumberAndSpeedKeepsWaitingBytesAnotherSpeedPurges) {
    link.OpenPort(1, 9600);
    ASSERT_EQ(link.ErrorCode, 0);
    writeMaster(pty.masterFd(), {0x11, 0x22});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    link.OpenPort(1, 9600);  // kept: no purge, the bytes are still there
    std::uint8_t b = 0;
    ASSERT_TRUE(link.Line->readByte(b, 200));
    EXPECT_EQ(b, 0x11);

    link.OpenPort(1, 19200);  // reopened and purged
    EXPECT_EQ(link.ErrorCode, 0);
    EXPECT_FALSE(link.Line->readByte(b, 50));
}
