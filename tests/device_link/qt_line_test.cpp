// The QSerialPort backend against a real pseudo-terminal, with the test
// playing the device on the master side.
#include "device_link/Umod07.h"
#include "simulator/pty.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
    // The device answers every request until the link is done: on a loaded
    // machine an answer may come too late for its attempt, and the retry
    // asks the same.
    std::atomic<bool> done{false};
    std::thread device([&] {
        Bytes pending;
        while (!done) {
            const Bytes got = readMaster(pty.masterFd(), 7 - pending.size(), 50);
            pending.insert(pending.end(), got.begin(), got.end());
            if (pending.size() == 7) {
                EXPECT_EQ(pending, (Bytes{0x55, 0x01, 0xFE, 0x00, 0x00, 0x00, 0xAB}));
                writeMaster(pty.masterFd(), {0xAA, 0x01, 0xFE, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63, 0x2D});
                pending.clear();
            }
        }
    });
    std::string text;
    link.ReadDeviceId(1, text);
    done = true;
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

// A holder killed between making its lock file and writing its PID leaves
// the file empty; QSerialPort would take that for held for 30 s, and a
// restarted service would find its port busy all that while. One just made
// (another program between its two steps) still counts as held.
TEST_F(QtLineTest, AnEmptyLockFileLeftByAKilledHolderDoesNotHoldThePort) {
    const QString name = QStringLiteral("LCK..") + QString::fromStdString(pty.slavePath()).mid(5).replace('/', '_');
    const QByteArray file = QFile::encodeName(QStringLiteral("/var/lock/") + name);
    const int fd = ::open(file.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << "cannot make " << file.constData() << ": " << std::strerror(errno);
    ::close(fd);

    link.OpenPort(1, 9600);
    EXPECT_EQ(link.ErrorCode, 100) << "a lock file just made is another program's";

    const auto age = [&](time_t seconds, long nanoseconds) {
        timespec at{};
        ::clock_gettime(CLOCK_REALTIME, &at);
        at.tv_sec -= seconds;
        if (at.tv_nsec < nanoseconds) {
            at.tv_sec -= 1;
            at.tv_nsec += 1'000'000'000;
        }
        at.tv_nsec -= nanoseconds;
        const timespec both[2] = {at, at};
        return ::utimensat(AT_FDCWD, file.constData(), both, 0) == 0;
    };
    ASSERT_TRUE(age(10, 0));
    link.OpenPort(1, 9600);
    EXPECT_EQ(link.ErrorCode, 0) << "an empty lock file ten seconds old holds nothing";
    link.ClosePort();
    ::unlink(file.constData());

    // A restart right after the kill: the file is a fraction of a second old.
    const int made = ::open(file.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(made, 0) << std::strerror(errno);
    ASSERT_TRUE(age(0, 300'000'000));
    // As a Qt holder does between its two steps: the file's flock taken.
    ASSERT_EQ(::flock(made, LOCK_EX), 0);
    link.OpenPort(1, 9600);
    EXPECT_EQ(link.ErrorCode, 100) << "a holder alive between its two steps holds the port";
    ::close(made);  // the holder dies: its flock goes with it
    link.OpenPort(1, 9600);
    EXPECT_EQ(link.ErrorCode, 0) << "an empty lock file whose holder died holds nothing";
    link.ClosePort();
    ::unlink(file.constData());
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

// --- Who may open a port -----------------------------------------------------

namespace {

constexpr const char* kBusy = "busy or locked by another program";

// Something that opens a port and says how it went: "opened", or the reason
// it did not (OpenFailureText).
class Opener {
public:
    virtual ~Opener() = default;
    virtual std::string open() = 0;
    virtual void close() = 0;
};

// The link in this program.
class LinkOpener final : public Opener {
public:
    explicit LinkOpener(std::string path) : path_(std::move(path)) { link_.Init(); }
    std::string open() override {
        link_.SetPortMap({{1, path_}});
        link_.OpenPort(1, 9600);
        return link_.ErrorCode == 0 ? "opened" : OpenFailureText(link_.OpenFailureReason());
    }
    void close() override { link_.ClosePort(); }

private:
    std::string path_;
    Tmod07 link_;
};

// This program started again to open the port through the link (see
// OpenInAnotherProgram below), set up as `how` says: another user, another
// mount namespace. An open port stays open until close().
class ChildOpener final : public Opener {
public:
    ChildOpener(std::string path, lornit::test::ToolRunOptions how) : path_(std::move(path)), how_(std::move(how)) {
        how_.env.emplace_back(QStringLiteral("LORNIT_OPEN_IN_CHILD"), QString::fromStdString(path_));
    }
    ~ChildOpener() override { close(); }

    std::string open() override {
        close();
        child_.emplace(QCoreApplication::applicationFilePath(),
                       QStringList{QStringLiteral("--gtest_filter=OpenInAnotherProgram.PrintsTheReason")}, how_);
        QByteArray out;
        const QDeadlineTimer deadline(20000);
        while (true) {
            // Whether it has ended is asked before its output is taken: a
            // child that printed and ended while this test was slow to look
            // has printed all there is.
            const bool ended = !child_->running() || deadline.hasExpired();
            out += child_->readOut();
            const qsizetype at = out.indexOf("reason: ");
            if (at >= 0 && out.indexOf('\n', at) >= 0) {
                return out.mid(at + 8).split('\n').front().toStdString();
            }
            if (ended) {
                child_->waitForExit(5000);
                return "no reason printed (exit " + std::to_string(child_->exitCode()) + "): " +
                       (out + child_->readOut() + child_->readErr()).toStdString();
            }
            child_->waitForOutput(100);
        }
    }
    // Lets the child close the port and end.
    void close() override {
        if (!child_ || !child_->running()) {
            return;
        }
        child_->closeInput();
        child_->finish(10000);
    }

private:
    std::string path_;
    lornit::test::ToolRunOptions how_;
    std::optional<lornit::test::ChildProcess> child_;
};

// A program that keeps others out with flock alone, as picocom and
// pyserial's exclusive mode do.
class FlockOpener final : public Opener {
public:
    explicit FlockOpener(std::string path) : path_(std::move(path)) {}
    ~FlockOpener() override { close(); }
    std::string open() override {
        close();
        fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            // The exclusive mode refuses everyone but root.
            return errno == EBUSY ? kBusy : std::string("cannot open: ") + std::strerror(errno);
        }
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            close();
            return kBusy;
        }
        return "opened";
    }
    void close() override {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

// While `first` has the port, `second` is refused as busy; once `first`
// has closed it, `second` gets in.
void expectOneAtATime(Opener& first, Opener& second) {
    ASSERT_EQ(first.open(), "opened");
    EXPECT_EQ(second.open(), kBusy) << "both had the port at once";
    second.close();
    first.close();
    EXPECT_EQ(second.open(), "opened") << "the port stayed taken after its holder closed it";
    second.close();
}

// Runs in the child between fork and exec, so it makes system calls only.
[[noreturn]] void refuse(const char* step) {
    const char prefix[] = "the kernel refused ";
    [[maybe_unused]] ssize_t n = ::write(2, prefix, sizeof prefix - 1);
    n = ::write(2, step, std::strlen(step));
    ::_exit(125);
}

// A mount namespace of the child's own in which the lock directories are
// either empty (a tmpfs of its own, as a container or a private /run has
// them) or read-only (as ProtectSystem=strict makes them, which moves
// QSerialPort's lock file to /tmp).
enum class LockDirs { Private, ReadOnly };

std::function<void()> inMountNamespace(LockDirs kind) {
    // Resolved here: /var/lock is a link to /run/lock on most systems.
    std::vector<std::string> dirs;
    for (const char* dir : {"/run/lock", "/var/lock"}) {
        const std::string real = QFileInfo(QString::fromLatin1(dir)).canonicalFilePath().toStdString();
        if (!real.empty() && std::find(dirs.begin(), dirs.end(), real) == dirs.end()) {
            dirs.push_back(real);
        }
    }
    return [dirs, kind] {
        if (::unshare(CLONE_NEWNS) != 0) {
            refuse("unshare(CLONE_NEWNS)");
        }
        // Nothing mounted below may reach the test's own namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            refuse("making / private");
        }
        for (const std::string& dir : dirs) {
            if (kind == LockDirs::Private) {
                if (::mount("lornit-test", dir.c_str(), "tmpfs", 0, "mode=1777") != 0) {
                    refuse("a tmpfs over the lock directory");
                }
            } else if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                       ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                refuse("a read-only lock directory");
            }
        }
    };
}

// Why a mount namespace cannot be had here, or nothing when it can.
std::string mountNamespaceRefusal() {
    const lornit::test::ToolRun probe =
        lornit::test::RunTool(QStringLiteral("/bin/true"), {},
                              {.timeoutMs = 10000, .inChild = inMountNamespace(LockDirs::Private)});
    if (probe.exitCode == 0) {
        return {};
    }
    const std::string why = probe.err.toStdString();
    return why.empty() ? "the namespace probe failed (exit " + std::to_string(probe.exitCode) + ")" : why;
}

// A bind mount of one file onto another, undone at the end of its scope.
class BindMount {
public:
    BindMount(const std::string& from, const std::string& onto) : onto_(onto) {
        if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error_ = std::strerror(errno);
        }
    }
    ~BindMount() {
        if (error_.empty()) {
            ::umount2(onto_.c_str(), MNT_DETACH);
        }
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    const std::string& error() const { return error_; }

private:
    std::string onto_;
    std::string error_;
};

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
    EXPECT_STREQ(OpenFailureText(link.OpenFailureReason()), kBusy);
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
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr) << "no user nobody";
        ChildOpener asNobody(pty.slavePath(), {.asUid = static_cast<int>(nobody->pw_uid),
                                               .asGid = static_cast<int>(nobody->pw_gid)});
        EXPECT_EQ(asNobody.open(), "permission denied");
    } else {
        link.OpenPort(1, 9600);
        EXPECT_EQ(link.ErrorCode, 100);
        EXPECT_STREQ(OpenFailureText(link.OpenFailureReason()), "permission denied");
    }
}

// The other program of the tests here; does nothing in an ordinary run.
// Prints how its open went and keeps an open port until its input ends.
TEST(OpenInAnotherProgram, PrintsTheReason) {
    const QString path = qEnvironmentVariable("LORNIT_OPEN_IN_CHILD");
    if (path.isEmpty()) {
        GTEST_SKIP() << "only run by the tests that start this program again";
    }
    Tmod07 link;
    link.Init();
    link.SetPortMap({{1, path.toStdString()}});
    link.OpenPort(1, 9600);
    std::printf("reason: %s\n", link.ErrorCode == 0 ? "opened" : OpenFailureText(link.OpenFailureReason()));
    std::fflush(stdout);
    if (link.ErrorCode == 0) {
        char c = 0;
        while (::read(0, &c, 1) > 0) {
        }
        link.ClosePort();
    }
}

// Two names of one device (a link, as /dev/serial/by-id/ has them, and the
// node itself) meet the same lock, in either order, as root too: the
// terminal's exclusive mode does not stop root.
TEST_F(QtLineTest, EveryNameOfADeviceMeetsTheSameLock) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string alias = dir.filePath(QStringLiteral("dev.tty")).toStdString();
    ASSERT_EQ(::symlink(pty.slavePath().c_str(), alias.c_str()), 0) << std::strerror(errno);
    for (const auto& [held, opened] : {std::pair{alias, pty.slavePath()}, std::pair{pty.slavePath(), alias}}) {
        SCOPED_TRACE(held + " held, " + opened + " opened");
        LinkOpener first(held);
        LinkOpener second(opened);
        expectOneAtATime(first, second);
    }
}

// A bind mount of the node is a name no path resolution leads back to the
// device, and a lock file named after it is one of its own; the device is
// the same and so must be its lock.
TEST_F(QtLineTest, ABindMountedNodeMeetsTheSameLock) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to bind-mount the pseudo-terminal";
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string alias = dir.filePath(QStringLiteral("alias.tty")).toStdString();
    ASSERT_EQ(::close(::open(alias.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
    const BindMount bound(pty.slavePath(), alias);
    if (!bound.error().empty()) {
        GTEST_SKIP() << "the kernel refused the bind mount: " << bound.error();
    }
    for (const auto& [held, opened] : {std::pair{alias, pty.slavePath()}, std::pair{pty.slavePath(), alias}}) {
        SCOPED_TRACE(held + " held, " + opened + " opened");
        LinkOpener first(held);
        LinkOpener second(opened);
        expectOneAtATime(first, second);
    }
}

// A program in another mount namespace does not see this one's lock files:
// one with a /run/lock of its own, or the service whose /run/lock is
// read-only and whose lock file therefore lands in /tmp. Either way round,
// the second opener is refused.
TEST_F(QtLineTest, AnotherMountNamespaceMeetsTheSameLock) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace";
    }
    if (const std::string why = mountNamespaceRefusal(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    struct Case {
        const char* what;
        LockDirs dirs;
        bool childFirst;
    };
    const Case cases[] = {
        {"a private /run/lock opens second", LockDirs::Private, false},
        {"a private /run/lock holds", LockDirs::Private, true},
        {"a read-only /run/lock opens second", LockDirs::ReadOnly, false},
        {"a read-only /run/lock holds", LockDirs::ReadOnly, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkOpener here(pty.slavePath());
        ChildOpener there(pty.slavePath(), {.inChild = inMountNamespace(c.dirs)});
        if (c.childFirst) {
            expectOneAtATime(there, here);
        } else {
            expectOneAtATime(here, there);
        }
    }
}

// Programs that lock the device with flock alone (picocom, pyserial's
// exclusive mode) and the link keep each other out.
TEST_F(QtLineTest, AProgramLockingWithFlockMeetsTheSameLock) {
    LinkOpener ours(pty.slavePath());
    FlockOpener other(pty.slavePath());
    expectOneAtATime(other, ours);
    expectOneAtATime(ours, other);
}
