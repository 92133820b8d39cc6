// The host on its own, seen by a raw client on the pseudo-terminal: line
// pacing, corruption, and a new request cutting off what is still going out.
#include "simulator/sim_host.h"
#include "tests/simulator/pty_rig.h"
#include "tests/support/frames.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <vector>

namespace frames = lornit::test::frames;

using namespace lornit::sim;
using frames::Bytes;

namespace {

using Clock = std::chrono::steady_clock;

struct Received {
    std::uint8_t byte;
    double atMs;  // since the request was written
};

class RawClient {
public:
    explicit RawClient(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (fd_ < 0) {
            ADD_FAILURE() << "cannot open " << path;
        } else {
            makeRaw(fd_);
        }
    }
    ~RawClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    void send(const Bytes& b) {
        sentAt_ = Clock::now();
        ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    // Collects bytes until `want` have come or the line has been quiet for
    // `quietMs` (by default far longer than a loaded machine's delays).
    std::vector<Received> collect(std::size_t want, int quietMs = 2000) {
        std::vector<Received> out;
        while (out.size() < want) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, quietMs) <= 0) {
                break;
            }
            std::uint8_t buf[512];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            const double at = lornit::test::msSince(sentAt_);
            for (ssize_t i = 0; i < n; ++i) {
                out.push_back({buf[i], at});
            }
        }
        return out;
    }

private:
    int fd_;
    Clock::time_point sentAt_{};
};

Bytes bytesOf(const std::vector<Received>& r) {
    Bytes out;
    for (const auto& x : r) {
        out.push_back(x.byte);
    }
    return out;
}

}  // namespace

TEST(SimHost, RepliesAtLineSpeedAfterTheRequestsWireTimeAndTheTurnaround) {
    for (const int baud : {9600, 19200}) {
        SimHost host(HostOptions{.baud = baud, .turnaroundMs = 5.0});
        RawClient client(host.path());
        const Bytes request = frames::memoryRequest(1, 0x0400, 64);  // 10 bytes
        client.send(request);
        const auto got = client.collect(71);
        ASSERT_EQ(got.size(), 71u) << baud;

        // A byte is there no sooner than the line could have carried it.
        const double byteMs = 10'000.0 / baud;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const double earliest = 10 * byteMs + 5.0 + static_cast<double>(i + 1) * byteMs;
            ASSERT_GE(got[i].atMs, earliest - 0.01) << baud << " baud, byte " << i;
        }
        EXPECT_EQ(bytesOf(got)[5], 64);
    }
}

TEST(SimHost, CorruptionFlipsOneBitOfTheBytesItHits) {
    SimHost host(HostOptions{.pacing = false, .corruptionRate = 1.0, .seed = 3});
    host.device().update([](DeviceState& s) { s.idText = "abcdefgh"; });
    RawClient client(host.path());
    client.send(frames::idRequest(1));
    const Bytes got = bytesOf(client.collect(15));
    const Bytes clean = frames::reply(1, 0, 0, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
    ASSERT_EQ(got.size(), clean.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::popcount(static_cast<unsigned>(got[i] ^ clean[i])), 1) << "byte " << i;
    }

    SimHost cleanHost(HostOptions{.pacing = false, .corruptionRate = 0.0});
    cleanHost.device().update([](DeviceState& s) { s.idText = "abcdefgh"; });
    RawClient other(cleanHost.path());
    other.send(frames::idRequest(1));
    EXPECT_EQ(bytesOf(other.collect(15)), clean);
}

TEST(SimHost, ANewRequestEndsWhatTheDeviceIsStillSending) {
    SimHost host(HostOptions{.baud = 19200});
    host.device().update([](DeviceState& s) { s.idText = "abc"; });
    host.device().setFaultAt(RequestKind::DeviceId, 1, faults::endlessJunk(100'000));
    RawClient client(host.path());
    client.send(frames::idRequest(1));
    ASSERT_GE(client.collect(50).size(), 50u) << "the junk flows";

    client.send(frames::idRequest(1));
    const Bytes got = bytesOf(client.collect(100'000, 1000));
    const Bytes reply = frames::reply(1, 0, 0, {'a', 'b', 'c'});
    ASSERT_GE(got.size(), reply.size());
    EXPECT_EQ(Bytes(got.end() - static_cast<std::ptrdiff_t>(reply.size()), got.end()), reply)
        << "the reply is the last thing on the line";
}

// A late answer (a slow device, a converter sitting on the bytes) is not cut
// short by the next request: it goes out whole, and the next answer after it.
TEST(SimHost, ALateAnswerGoesOutWholeAndTheNextAnswerFollowsIt) {
    SimHost host(HostOptions{.baud = 19200});
    host.device().update([](DeviceState& s) {
        s.idText = "abc";
        s.versionText = "v1";
    });
    host.device().setFault(RequestKind::DeviceId, faults::late(150));
    RawClient client(host.path());
    client.send(frames::idRequest(1));
    EXPECT_TRUE(client.collect(1, 50).empty()) << "nothing within 50 ms";
    client.send(frames::versionRequest(1));
    const Bytes id = frames::reply(1, 0, 0, {'a', 'b', 'c'});
    const Bytes version = frames::reply(1, 0, 1, {'v', '1'});
    Bytes both = id;
    both.insert(both.end(), version.begin(), version.end());
    EXPECT_EQ(bytesOf(client.collect(both.size())), both);
}
