// Devices whose replies come late, in virtual time: the link may fail such a
// device, but a reply that arrives after its request gave up is never taken
// as the answer to a later request. The frame check cannot tell replies
// apart (it does not compare the header with the request), so only the
// link's timing keeps them apart.
#include "device_link/Umod07.h"
#include "simulator/device_model.h"
#include "simulator/virtual_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace lornit::sim;

namespace {

// The requests of a single read, in its order.
enum class Ask { Id, Version, Counts, Spare, Status, Limits };
constexpr Ask kSingleRead[] = {Ask::Id, Ask::Version, Ask::Counts, Ask::Status, Ask::Limits};
constexpr Ask kContinuous[] = {Ask::Counts, Ask::Spare, Ask::Status, Ask::Limits};

const char* name(Ask a) {
    switch (a) {
        case Ask::Id: return "id";
        case Ask::Version: return "version";
        case Ask::Counts: return "counts";
        case Ask::Spare: return "0x0600";
        case Ask::Status: return "status";
        case Ask::Limits: return "limits";
    }
    return "?";
}

// Values no other request or device shares, byte for byte.
void distinctValues(DeviceModel& d, std::uint8_t address) {
    d.update([address](DeviceState& s) {
        s.address = address;
        s.idText = "id of " + std::to_string(address);
        s.versionText = "version of " + std::to_string(address);
        for (std::size_t c = 0; c < s.counts.size(); ++c) {
            s.counts[c] = 0x10203040u * address + static_cast<std::uint32_t>(c);
        }
        s.byte0600 = static_cast<std::uint8_t>(0x60 + address);
        s.status = {address, 0x22, 0x33, 0x44};
        s.limitSwitches = {static_cast<std::uint8_t>(0x50 + address), 2, 3, 4};
    });
}

// One request as the read cycle makes it. Returns "" when it failed or
// brought this request's own data, otherwise what it wrongly brought.
std::string wrongData(Tmod07& link, Ask ask, const DeviceState& device) {
    std::string text;
    TReplyData dest{};
    dest.fill(0xEE);
    std::vector<std::uint8_t> expected;
    switch (ask) {
        case Ask::Id:
        case Ask::Version:
            if (ask == Ask::Id) {
                link.ReadDeviceId(device.address, text);
            } else {
                link.ReadSoftwareVersion(device.address, text);
            }
            if (link.ErrorCode != 0 || text == (ask == Ask::Id ? device.idText : device.versionText)) {
                return "";
            }
            return "text '" + text + "'";
        case Ask::Counts:
        case Ask::Spare:
        case Ask::Limits: {
            const std::uint16_t start = ask == Ask::Counts ? 0x0400 : ask == Ask::Spare ? 0x0600 : 0x0500;
            const std::uint8_t count = ask == Ask::Counts ? 64 : ask == Ask::Spare ? 1 : 4;
            link.ReadMemory(device.address, start, dest, count);
            for (std::uint8_t i = 0; i < count; ++i) {
                expected.push_back(device.memoryAt(static_cast<std::uint16_t>(start + i)));
            }
            break;
        }
        case Ask::Status:
            link.ReadRegisters(device.address, 0x22, dest, 4);
            for (std::uint8_t i = 0; i < 4; ++i) {
                expected.push_back(device.registerAt(static_cast<std::uint8_t>(0x22 + i)));
            }
            break;
    }
    if (link.ErrorCode != 0 || std::equal(expected.begin(), expected.end(), dest.begin())) {
        return "";
    }
    std::ostringstream out;
    out << "bytes";
    for (std::size_t i = 0; i < expected.size() && i < 8; ++i) {
        out << ' ' << std::hex << int(dest[i]);
    }
    return out.str();
}

struct LinkSetting {
    const char* what;
    std::uint32_t attempts;
    std::uint32_t replyTimeout;
};
// The window's defaults, a bus polled quickly (lornit-read --attempts 1
// --reply-timeout 20), and a slow converter's setting, whose per-byte budget
// (372 ms) is longer than the pause before a retry.
constexpr LinkSetting kSettings[] = {
    {"defaults", 5, 80}, {"--attempts 1 --reply-timeout 20", 1, 20}, {"--reply-timeout 300", 5, 300}};

// A link over a virtual line to `devices`.
struct Rig {
    Rig(std::vector<DeviceModel*> devices, std::int32_t baud, const LinkSetting& setting) {
        auto owned = std::make_unique<VirtualDeviceLine>(std::move(devices));
        line = owned.get();
        link = std::make_unique<Tmod07>(std::move(owned));
        link->Init();
        link->RetryCount = setting.attempts;
        link->ReplyTimeout = setting.replyTimeout;
        link->SetPortMap({{1, "virtual"}});
        link->OpenPort(1, baud);
        EXPECT_EQ(link->ErrorCode, 0);
    }
    VirtualDeviceLine* line = nullptr;
    std::unique_ptr<Tmod07> link;
};

// The device's turnaround on the virtual line.
constexpr double kTurnaroundMs = 3.0;

}  // namespace

// Every latency from none to the most the link guarantees to keep apart: a
// reply whose first byte arrives within two per-byte budgets after its
// request left (216 ms with the defaults). Within one budget every request
// succeeds; past it a request may fail, but none reports another request's
// data. The fault this catches: a reply 115 to 223 ms late taken by the
// next request, so that the version read returns the identification text
// and the counts the version text, as success.
TEST(LateReplies, EveryRequestFailsOrBringsItsOwnData) {
    for (const std::int32_t baud : {9600, 19200}) {
        for (const LinkSetting& setting : kSettings) {
            DeviceModel probe;
            Rig sizes({&probe}, baud, setting);
            const int budget = sizes.link->ByteBudgetMs();
            const double byteMs = 10'000.0 / baud;
            const int guaranteed = static_cast<int>(2 * budget - kTurnaroundMs - byteMs);
            for (int latency = 0; latency <= guaranteed; ++latency) {
                DeviceModel device;
                distinctValues(device, 1);
                device.setFault(RequestKind::Any, faults::late(latency));
                Rig rig({&device}, baud, setting);
                const bool inTime = latency + kTurnaroundMs + byteMs < budget;
                for (int cycle = 0; cycle < 2; ++cycle) {
                    for (const Ask ask : kSingleRead) {
                        const std::string wrong = wrongData(*rig.link, ask, device.state());
                        EXPECT_EQ(wrong, "") << name(ask) << " at " << baud << " baud, " << setting.what
                                             << ", " << latency << " ms late";
                        if (inTime) {
                            EXPECT_EQ(rig.link->ErrorCode, 0) << name(ask) << ", " << latency << " ms late";
                        }
                    }
                }
            }
        }
    }
}

// Only the identification is late (the fault is per request kind), by up to
// two budgets: it fails or brings its own text, and every request after it,
// answered at once, brings its own data. A late reply that a retry took
// would leave the retry's own reply to land in one of them, which is why
// the pause before a retry is at least one budget (with --reply-timeout 300
// the retry delay alone is 200 ms of a 372 ms budget).
TEST(LateReplies, OneLateKindFailsAloneAndTheRestOfTheReadIsRight) {
    for (const LinkSetting& setting : kSettings) {
        DeviceModel probe;
        Rig sizes({&probe}, 9600, setting);
        const int budget = sizes.link->ByteBudgetMs();
        for (int latency = budget - 10; latency <= 2 * budget - 5; latency += 5) {
            DeviceModel device;
            distinctValues(device, 1);
            device.setFault(RequestKind::DeviceId, faults::late(latency));
            Rig rig({&device}, 9600, setting);
            // The identification, then prompt requests for longer than a
            // retry takes, so that a stray reply would land in one of them.
            std::vector<Ask> asks = {Ask::Id, Ask::Version};
            for (int i = 0; i < 4; ++i) {
                asks.insert(asks.end(), std::begin(kContinuous), std::end(kContinuous));
            }
            for (int cycle = 0; cycle < 2; ++cycle) {
                for (const Ask ask : asks) {
                    EXPECT_EQ(wrongData(*rig.link, ask, device.state()), "")
                        << name(ask) << ", " << setting.what << ", id " << latency << " ms late";
                    if (ask != Ask::Id) {
                        EXPECT_EQ(rig.link->ErrorCode, 0)
                            << name(ask) << ", " << setting.what << ", id " << latency << " ms late";
                    }
                }
            }
        }
    }
}

// A bus polled with one attempt and a 20 ms reply timeout (36 ms per byte),
// every device 50 ms late: a device's reply comes while the next device is
// being asked. The fault this catches: every reading shifted by one request
// (address 2 reported with address 1's counts, as success).
TEST(LateReplies, OnABusNoDeviceIsReportedWithAnothersData) {
    for (const std::int32_t baud : {9600, 19200}) {
        DeviceModel devices[3];
        for (std::uint8_t i = 0; i < 3; ++i) {
            distinctValues(devices[i], static_cast<std::uint8_t>(i + 1));
            devices[i].setFault(RequestKind::Any, faults::late(50));
        }
        Rig rig({&devices[0], &devices[1], &devices[2]}, baud, kSettings[1]);
        for (int round = 0; round < 3; ++round) {
            for (DeviceModel& device : devices) {
                for (const Ask ask : kContinuous) {
                    EXPECT_EQ(wrongData(*rig.link, ask, device.state()), "")
                        << name(ask) << " of address " << int(device.state().address) << " at " << baud;
                }
            }
        }
    }
}
