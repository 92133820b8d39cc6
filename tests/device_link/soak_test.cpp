// Soak: thousands of exchanges of the continuous cycle through the real link
// and QSerialPort against the simulated device on a pseudo-terminal without
// line pacing, with about one byte in a thousand of every reply corrupted
// (one bit flipped). The link must retry what the corruption spoils, deliver
// the device's values and nothing else, neither hang nor grow.
//
// LORNIT_SOAK_EXCHANGES sets the number of exchanges (default 10000).
#include "device_link/Umod07.h"
#include "simulator/sim_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace lornit::sim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kCorruptionRate = 0.001;

long vmRssKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

int exchangesWanted() {
    const char* text = std::getenv("LORNIT_SOAK_EXCHANGES");
    const int n = text ? std::atoi(text) : 10000;
    return std::max(n, 400);
}

// The requests of one continuous cycle, with the bytes each must deliver.
struct Step {
    std::uint16_t start;
    std::uint8_t count;
    bool registers;
};
constexpr std::array<Step, 4> kCycle = {{{0x0400, 64, false}, {0x0600, 1, false}, {0x22, 4, true}, {0x0500, 4, false}}};

std::vector<std::uint8_t> expected(const DeviceState& s, const Step& step) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < step.count; ++i) {
        out.push_back(step.registers ? s.registerAt(static_cast<std::uint8_t>(step.start + i))
                                     : s.memoryAt(static_cast<std::uint16_t>(step.start + i)));
    }
    return out;
}

// Reply length on the wire for `count` data bytes.
int replyBytes(int count) { return count + 7; }

}  // namespace

TEST(Soak, ThousandsOfExchangesOnANoisyLineRetryTheSpoiltOnesAndStayTheSameSize) {
    const int wanted = exchangesWanted();
    HostOptions options;
    options.pacing = false;
    options.corruptionRate = kCorruptionRate;
    options.seed = 20240601;
    SimHost host(options);
    host.device().update([](DeviceState& s) {
        for (std::size_t c = 0; c < 16; ++c) {
            s.counts[c] = 0x9E3779B9u * static_cast<std::uint32_t>(c + 1);
        }
        s.status = {0x5A, 0xA5, 0x0F, 0xF0};
        s.limitSwitches = {0x01, 0x00, 0xFF, 0x02};
        s.byte0600 = 0xC3;
    });
    const DeviceState state = host.device().state();

    Tmod07 link;
    link.Init();
    link.SetPortMap({{1, host.path()}});

    int exchanges = 0;
    int failedRequests = 0;
    int wrongData = 0;
    long attempts = 0;
    double expectedSpoilt = 0;  // attempts whose reply the corruption should hit
    double slowestMs = 0;
    long rssBefore = 0;
    const int warmUp = 200;
    const auto start = Clock::now();

    while (exchanges < wanted) {
        link.OpenPort(1, 19200);
        ASSERT_EQ(link.ErrorCode, kErrOk) << "the port could not be opened after " << exchanges << " exchanges";
        for (const Step& step : kCycle) {
            TReplyData dest{};
            const auto t0 = Clock::now();
            if (step.registers) {
                link.ReadRegisters(1, static_cast<std::uint8_t>(step.start), dest, step.count);
            } else {
                link.ReadMemory(1, step.start, dest, step.count);
            }
            slowestMs = std::max(slowestMs, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            ++exchanges;
            const int tries = static_cast<int>(host.device().takeRequests().size());
            attempts += tries;
            // Every attempt but a successful last one had its reply spoilt.
            const double spoilt = 1.0 - std::pow(1.0 - kCorruptionRate, replyBytes(step.count));
            expectedSpoilt += tries * spoilt;
            if (link.ErrorCode != kErrOk) {
                ++failedRequests;
                continue;
            }
            const std::vector<std::uint8_t> want = expected(state, step);
            if (link.RxFrame[5] != step.count || !std::equal(want.begin(), want.end(), dest.begin())) {
                ++wrongData;
            }
        }
        link.ClosePort();
        if (rssBefore == 0 && exchanges >= warmUp) {
            rssBefore = vmRssKb();
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long rssAfter = vmRssKb();
    const long retries = attempts - exchanges;
    const double successRate = 100.0 * (exchanges - failedRequests) / exchanges;
    const double corruptedBytes = kCorruptionRate * static_cast<double>(host.bytesSent());

    std::printf("soak: %d exchanges in %d cycles, %.1f s; %ld attempts, %ld retries (expected about %.0f)\n",
                exchanges, exchanges / 4, seconds, attempts, retries, expectedSpoilt);
    std::printf("soak: %d requests failed after all attempts, success rate %.3f %%; "
                "%d accepted replies with wrong data\n",
                failedRequests, successRate, wrongData);
    std::printf("soak: %llu reply bytes sent, about %.0f of them corrupted; slowest exchange %.0f ms\n",
                static_cast<unsigned long long>(host.bytesSent()), corruptedBytes, slowestMs);
    std::printf("soak: VmRSS %ld kB after the first %d exchanges, %ld kB at the end (%+ld kB)\n", rssBefore,
                warmUp, rssAfter, rssAfter - rssBefore);

    // Five attempts make a request fail only when all five replies are
    // spoilt: for the 71-byte reply that is about 1.6e-6 per request.
    EXPECT_LE(failedRequests, 1);
    // Retries are the spoilt replies (a few of the spoilt ones cannot be told
    // from good ones, and a spoilt last attempt is no retry), far from every
    // reply and far from none.
    EXPECT_GT(retries, expectedSpoilt * 0.5);
    EXPECT_LT(retries, expectedSpoilt * 1.5 + 5);
    // A single flipped bit always breaks the checksum; only two flips in one
    // frame that cancel in the 8-bit sum get through, about once in several
    // thousand spoilt replies.
    EXPECT_LE(wrongData, 1 + exchanges / 5000);
    // The link keeps nothing per exchange: the process stays the same size
    // (a leak of 100 bytes per exchange would show as 1 MB here).
    EXPECT_LT(rssAfter - rssBefore, 512) << "kB grown over " << exchanges << " exchanges";
}
