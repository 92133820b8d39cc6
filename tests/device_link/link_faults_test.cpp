// Faults the link must survive on a real pseudo-terminal through its
// QSerialPort backend: the device vanishing in the middle of a reply, and a
// port that another program holds.
#include "device_link/Umod07.h"
#include "simulator/pty.h"
#include "simulator/sim_host.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

using namespace lornit::sim;
using lornit::test::ChildProcess;
using lornit::test::ToolRunOptions;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Closes the device's side once `bytes` of the reply have gone out (or
// after a few seconds, should the reply never come).
std::thread vanishAfter(SimHost& host, std::uint64_t bytes) {
    return std::thread([&host, bytes] {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (host.bytesSent() < bytes && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        host.closeMaster();
    });
}

// Starts this test program again as another program that holds `path`
// through the link (PortHolder below) and waits until it says so.
::testing::AssertionResult startHolder(std::optional<ChildProcess>& holder, const std::string& path) {
    holder.emplace(QCoreApplication::applicationFilePath(),
                   QStringList{QStringLiteral("--gtest_filter=PortHolder.HoldsThePortUntilKilled")},
                   ToolRunOptions{.env = {{QStringLiteral("LORNIT_HOLD_PORT"), QString::fromStdString(path)}}});
    if (!holder->started()) {
        return ::testing::AssertionFailure() << "the other program did not start";
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    QByteArray out;
    while (!out.contains("holding") && Clock::now() < deadline && holder->running()) {
        holder->waitForOutput(100);
        out += holder->readOut();
    }
    if (!out.contains("holding")) {
        return ::testing::AssertionFailure() << "the other program could not open the port: " << out.toStdString();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// A continuous cycle whose device disappears while the counts come in: the
// counts request ends with "no reply", so do the requests after it (without
// hanging on the dead line), and the next cycle cannot open the port: the
// pseudo-terminal's slave node went with its master, as a USB adapter's
// device node does when it is pulled. A device that comes back is read again.
TEST(DeviceVanishes, MidReplyTheCycleEndsWithNoReplyAndTheNextCycleReportsThePort) {
    HostOptions options;
    options.baud = 9600;
    auto host = std::make_unique<SimHost>(options);
    // The reply holds still for two seconds after 20 bytes: the device
    // vanishes there, in the middle of it, however late the test wakes. The
    // pause before a retry is long too, so that the retry comes after the
    // vanishing even then.
    host->device().setFault(RequestKind::ReadMemory, faults::gap(20, 2000));
    Tmod07 link;
    link.Init();
    link.SetPortMap({{1, host->path()}});

    link.OpenPort(1, 9600);
    ASSERT_EQ(link.ErrorCode, kErrOk);
    const std::int32_t retryDelay = link.RetryDelay;
    link.RetryDelay = 1000;
    std::thread killer = vanishAfter(*host, 20);
    TReplyData counts{};
    counts.fill(0xEE);
    const auto start = Clock::now();
    link.ReadMemory(1, 0x0400, counts, 64);
    killer.join();
    ASSERT_GE(host->bytesSent(), 10u) << "the reply never started";
    EXPECT_LE(host->bytesSent(), 20u) << "the device vanished after its reply, not in the middle";
    EXPECT_EQ(link.ErrorCode, kErrNoReply);
    EXPECT_EQ(counts[0], 0xEE) << "a failed request wrote its destination";
    EXPECT_EQ(host->device().requestCount(), 1) << "the retries went nowhere";
    link.RetryDelay = retryDelay;

    // The rest of the cycle on the dead line: every request fails the same
    // way, each in its attempts and pauses, never waiting for ever.
    TReplyData status{};
    link.ReadRegisters(1, 0x22, status, 4);
    EXPECT_EQ(link.ErrorCode, kErrNoReply);
    link.ClosePort();
    EXPECT_LT(secondsSince(start), 10.0) << "the cycle hung on the vanished device";

    // The next cycle.
    link.OpenPort(1, 9600);
    EXPECT_EQ(link.ErrorCode, kErrPortOpen);
    EXPECT_EQ(link.PortOpen, 0);

    // The device is back (on a new node, as the settings map it).
    host = std::make_unique<SimHost>(options);
    link.SetPortMap({{1, host->path()}});
    link.OpenPort(1, 9600);
    ASSERT_EQ(link.ErrorCode, kErrOk);
    link.ReadMemory(1, 0x0400, counts, 64);
    EXPECT_EQ(link.ErrorCode, kErrOk);
    link.ClosePort();
}

// Another program holding the port through QSerialPort, as the window or
// lornit-read would: the open fails with 100 until that program ends. The
// other program is this test program itself, started again with
// LORNIT_HOLD_PORT set (see PortHolder below). QSerialPort's lock file is
// what keeps the second opener out here: the terminal's exclusive mode does
// not stop root, which CI runs as.
TEST(PortHeldByAnotherProgram, OpenGives100UntilTheHolderEnds) {
    PtyPair pty;
    std::optional<ChildProcess> holder;
    ASSERT_TRUE(startHolder(holder, pty.slavePath()));

    Tmod07 link;
    link.Init();
    link.SetPortMap({{1, pty.slavePath()}});
    link.OpenPort(1, 9600);
    EXPECT_EQ(link.ErrorCode, kErrPortOpen);
    EXPECT_EQ(link.PortOpen, 0);
    EXPECT_STREQ(OpenFailureText(link.OpenFailureReason()), "busy or locked by another program");

    holder->signal(SIGKILL);
    holder->waitForExit(5000);
    link.OpenPort(1, 9600);
    EXPECT_EQ(link.ErrorCode, kErrOk) << "the port stayed taken after its holder ended";
    link.ClosePort();
}

// The same through two names of the device, in both orders: the other
// program holds it through a link (as /dev/serial/by-id/ names adapters) and
// this one opens the node, or the other way round. Root, which CI runs as,
// passes the terminal's exclusive mode, so only a lock shared by every name
// keeps the second opener out; without it both would take each other's
// replies.
TEST(PortHeldByAnotherProgram, UnderAnotherNameToo) {
    PtyPair pty;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string alias = dir.filePath(QStringLiteral("dev.tty")).toStdString();
    ASSERT_TRUE(QFile::link(QString::fromStdString(pty.slavePath()), QString::fromStdString(alias)));

    const std::pair<std::string, std::string> orders[] = {{alias, pty.slavePath()}, {pty.slavePath(), alias}};
    for (const auto& [held, opened] : orders) {
        std::optional<ChildProcess> holder;
        ASSERT_TRUE(startHolder(holder, held));
        Tmod07 link;
        link.Init();
        link.SetPortMap({{1, opened}});
        link.OpenPort(1, 9600);
        EXPECT_EQ(link.ErrorCode, kErrPortOpen) << held << " held, " << opened << " opened";
        EXPECT_EQ(link.PortOpen, 0);
        holder->signal(SIGKILL);
        holder->waitForExit(5000);
        link.OpenPort(1, 9600);
        EXPECT_EQ(link.ErrorCode, kErrOk) << opened << " stayed taken after its holder ended";
        link.ClosePort();
    }
}

// The other program of the tests above; does nothing in an ordinary run.
TEST(PortHolder, HoldsThePortUntilKilled) {
    const QString path = qEnvironmentVariable("LORNIT_HOLD_PORT");
    if (path.isEmpty()) {
        GTEST_SKIP() << "only run as the port holder of PortHeldByAnotherProgram";
    }
    Tmod07 link;
    link.Init();
    link.SetPortMap({{1, path.toStdString()}});
    link.OpenPort(1, 9600);
    ASSERT_EQ(link.ErrorCode, kErrOk);
    std::fputs("holding\n", stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
}
