// Faults the link must survive on a real pseudo-terminal through its
// QSerialPort backend: the device vanishing in the middle of a reply, and a
// port that another program holds.
#include "Umod07.h"
#include "pty.h"
#include "sim_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

using namespace lornit::sim;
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

// A child process standing for the other program; ended when the test ends,
// however it ends.
struct OtherProgram {
    pid_t pid = -1;
    ~OtherProgram() { end(); }
    void end() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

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
    // The reply holds still for 60 ms after 20 bytes (well inside the byte
    // budget, so it would still arrive whole): the device vanishes there.
    host->device().setFault(RequestKind::ReadMemory, faults::gap(20, 60));
    Tmod07 link;
    link.Init();
    link.SetPortMap({{1, host->path()}});

    link.OpenPort(1, 9600);
    ASSERT_EQ(link.ErrorCode, kErrOk);
    std::thread killer = vanishAfter(*host, 10);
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

// Another program holding the port with an advisory lock, as picocom and
// pyserial's exclusive mode do (the terminal's exclusive mode keeps out
// everyone but root; the lock keeps out root too): the open fails with 100
// until that program ends, and while the link has the port, the lock is
// the link's.
TEST(PortHeldByAnotherProgram, OpenGives100UntilTheHolderEnds) {
    PtyPair pty;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    OtherProgram holder;
    holder.pid = fork();
    ASSERT_GE(holder.pid, 0);
    if (holder.pid == 0) {
        // The other program: only async-signal-safe calls after fork.
        const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
        const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        [[maybe_unused]] const ssize_t n = ::write(ready[1], &ok, 1);
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y') << "the holder could not lock the port";

    Tmod07 link;
    link.Init();
    link.SetPortMap({{1, pty.slavePath()}});
    link.OpenPort(1, 9600);
    EXPECT_EQ(link.ErrorCode, kErrPortOpen);
    EXPECT_EQ(link.PortOpen, 0);

    holder.end();
    link.OpenPort(1, 9600);
    EXPECT_EQ(link.ErrorCode, kErrOk) << "the port stayed taken after its holder ended";

    // While this link holds it, the other program cannot take it either.
    const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {  // root gets past the terminal's exclusive mode
        EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
    }
    link.ClosePort();
}
