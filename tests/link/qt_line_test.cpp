// The QSerialPort backend against a real pseudo-terminal, with the test
// playing the device on the master side.
#include "Umod07.h"
#include "pty.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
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

// --- Why an open fails -------------------------------------------------------

namespace {

// Opens `path` through the link in this program, started again as the user
// `nobody` (see OpenAsAnotherUser below), and gives what it printed: the
// reason text, or why it could not run.
std::string openAsNobody(const std::string& path) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        return "no user nobody";
    }
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LORNIT_OPEN_AS_NOBODY"), QString::fromStdString(path));
    child.setProcessEnvironment(env);
    child.setChildProcessModifier([uid, gid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(126);
        }
    });
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=OpenAsAnotherUser.PrintsTheReason")});
    if (!child.waitForFinished(20000)) {
        return "the other user's program did not end";
    }
    const QByteArray out = child.readAllStandardOutput();
    const qsizetype at = out.indexOf("reason: ");
    if (at < 0) {
        return "no reason printed (exit " + std::to_string(child.exitCode()) + "): " +
               out.toStdString() + child.readAllStandardError().toStdString();
    }
    return out.mid(at + 8).split('\n').front().toStdString();
}

}  // namespace

// A node the user may not open, a path with nothing behind it, a port held by
// another opener and COM0 each give code 100 with their own reason; a
// successful open clears it. Every lock or exclusive-mode refusal is Busy,
// whatever QSerialPort calls it.
TEST_F(QtLineTest, OpenFailureSaysWhy) {
    EXPECT_STREQ(OpenFailureText(link.OpenFailureReason()), "no failure");

    link.OpenPort(2, 9600);  // /dev/lornit-no-such-port
    EXPECT_EQ(link.ErrorCode, 100);
    EXPECT_STREQ(OpenFailureText(link.OpenFailureReason()), "no such device");

    link.OpenPort(0, 9600);
    EXPECT_STREQ(OpenFailureText(link.OpenFailureReason()), "no such device");

    Tmod07 holder;
    holder.Init();
    holder.SetPortMap({{1, pty.slavePath()}});
    holder.OpenPort(1, 9600);
    ASSERT_EQ(holder.ErrorCode, 0);
    link.OpenPort(1, 9600);
    EXPECT_EQ(link.ErrorCode, 100);
    EXPECT_STREQ(OpenFailureText(link.OpenFailureReason()), "busy or locked by another program");
    holder.ClosePort();

    link.OpenPort(1, 9600);
    EXPECT_EQ(link.ErrorCode, 0);
    EXPECT_STREQ(OpenFailureText(link.OpenFailureReason()), "no failure");
    link.ClosePort();

    // Without the rights to the node. Root passes any mode, so as root the
    // open is made by this program started again as `nobody`; the pty node
    // belongs to root.
    ASSERT_EQ(::chmod(pty.slavePath().c_str(), ::geteuid() == 0 ? 0600 : 0000), 0)
        << std::strerror(errno);
    if (::geteuid() == 0) {
        EXPECT_EQ(openAsNobody(pty.slavePath()), "permission denied");
    } else {
        link.OpenPort(1, 9600);
        EXPECT_EQ(link.ErrorCode, 100);
        EXPECT_STREQ(OpenFailureText(link.OpenFailureReason()), "permission denied");
    }
}

// The other user's side of the test above; does nothing in an ordinary run.
TEST(OpenAsAnotherUser, PrintsTheReason) {
    const QString path = qEnvironmentVariable("LORNIT_OPEN_AS_NOBODY");
    if (path.isEmpty()) {
        GTEST_SKIP() << "only run by QtLineTest.OpenFailureSaysWhy";
    }
    Tmod07 link;
    link.Init();
    link.SetPortMap({{1, path.toStdString()}});
    link.OpenPort(1, 9600);
    std::printf("reason: %s\n", link.ErrorCode == 100 ? OpenFailureText(link.OpenFailureReason()) : "opened");
    std::fflush(stdout);
}

// Two names of one device (a link, as /dev/serial/by-id/ has them, and the
// node itself) meet the same lock, in either order, as root too: the
// terminal's exclusive mode does not stop root, the lock file must.
TEST_F(QtLineTest, EveryNameOfADeviceMeetsTheSameLock) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string alias = dir.filePath(QStringLiteral("dev.tty")).toStdString();
    ASSERT_EQ(::symlink(pty.slavePath().c_str(), alias.c_str()), 0) << std::strerror(errno);

    struct Case {
        std::string first, second;
    };
    const Case cases[] = {{alias, pty.slavePath()}, {pty.slavePath(), alias}};
    for (const Case& c : cases) {
        Tmod07 first;
        first.Init();
        first.SetPortMap({{1, c.first}});
        first.OpenPort(1, 9600);
        ASSERT_EQ(first.ErrorCode, 0) << c.first;
        link.SetPortMap({{1, c.second}});
        link.OpenPort(1, 9600);
        EXPECT_EQ(link.ErrorCode, 100) << c.first << " held, " << c.second << " opened";
        EXPECT_STREQ(OpenFailureText(link.OpenFailureReason()), "busy or locked by another program");
        first.ClosePort();
        link.OpenPort(1, 9600);
        EXPECT_EQ(link.ErrorCode, 0) << "free again through " << c.second;
        link.ClosePort();
    }
}
