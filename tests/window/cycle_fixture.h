// Shared pieces of the read cycle tests: the link over the simulated device
// in virtual time installed as Mod07, a line that records what the link did
// with the port, a box hook that takes a snapshot of the window while the box
// is "open", and readers for what the window shows.
#pragma once

#include "device_link/Umod07.h"
#include "device_link/forwarding_line.h"
#include "simulator/device_model.h"
#include "simulator/virtual_line.h"
#include "simulator/win1251.h"
#include "tests/support/window_fixture.h"
#include "window/Unit1.h"
#include "window/app_errors.h"

#include <gtest/gtest.h>

#include <QTest>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cycletest {

using lornit::sim::DeviceModel;
using lornit::sim::DeviceState;
using lornit::sim::Match;
using lornit::sim::RequestKind;

inline const QString kOpenFailed = QStringLiteral("Не удалось открыть указанный COM порт.     ");
inline const QString kReadFailed = QStringLiteral("Не удалось прочитать данные из прибора.     ");
inline const QString kErrorCaption = QStringLiteral("Ошибка");
inline const QString kTitle = QStringLiteral("Чтение интеграторов ЛОРНИТ v 1.3");
inline constexpr unsigned kErrorFlags = lornit::kMbOk | lornit::kMbIconError;

// UTF-8 text as the device stores it.
inline std::string Cp1251(const char* utf8) {
    auto bytes = lornit::sim::encodeWin1251(utf8);
    EXPECT_TRUE(bytes.has_value()) << utf8;
    return bytes.value_or(std::string());
}

// The virtual device line, with a record of every open and close the link
// asked for.
class RecordingLine final : public lornit::ForwardingLine {
public:
    explicit RecordingLine(DeviceModel& device)
        : ForwardingLine(std::make_unique<lornit::sim::VirtualDeviceLine>(device)) {}

    struct Open {
        std::string name;
        std::int32_t baud;
        bool operator==(const Open&) const = default;
        friend void PrintTo(const Open& o, std::ostream* os) { *os << o.name << " at " << o.baud; }
    };
    std::vector<Open> opens;
    int closes = 0;
    bool isOpen = false;
    bool openSucceeds = true;

    bool open(const std::string& name, std::int32_t baud) override {
        opens.push_back({name, baud});
        isOpen = openSucceeds && ForwardingLine::open(name, baud);
        return isOpen;
    }
    void close() override {
        ++closes;
        isOpen = false;
        ForwardingLine::close();
    }
};

// A link over the simulated device in virtual time, installed as Mod07 for
// the life of the object.
class VirtualLink {
public:
    VirtualLink() {
        auto recording = std::make_unique<RecordingLine>(device);
        line = recording.get();
        link = std::make_unique<Tmod07>(std::move(recording));
        link->Init();
        previous_ = std::exchange(Mod07, link.get());
    }
    ~VirtualLink() { Mod07 = previous_; }
    VirtualLink(const VirtualLink&) = delete;
    VirtualLink& operator=(const VirtualLink&) = delete;

    DeviceModel device;
    RecordingLine* line = nullptr;
    std::unique_ptr<Tmod07> link;

private:
    Tmod07* previous_ = nullptr;
};

// The real link (QSerialPort), installed as Mod07 for the life of the object.
class RealLink {
public:
    RealLink() {
        link.Init();
        previous_ = std::exchange(Mod07, &link);
    }
    ~RealLink() { Mod07 = previous_; }
    RealLink(const RealLink&) = delete;
    RealLink& operator=(const RealLink&) = delete;

    Tmod07 link;

private:
    Tmod07* previous_ = nullptr;
};

// Lamp states 1..36 with the lamps in `red` on and the others off.
inline std::vector<int> LampsOn(const std::set<int>& red, int count = 36) {
    std::vector<int> lamps;
    for (int n = 1; n <= count; ++n) {
        lamps.push_back(red.count(n) != 0 ? 1 : 0);
    }
    return lamps;
}

inline std::vector<int> Join(std::vector<int> first, const std::vector<int>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The requests to the device, one name per request and consecutive retries
// of the same request folded into one: "id", "version", "0400", "0600",
// "22", "0500".
inline std::vector<std::string> RequestTrail(const DeviceModel& device) {
    std::vector<std::string> trail;
    for (const auto& r : device.requests()) {
        std::string name;
        switch (r.kind) {
            case RequestKind::DeviceId: name = "id"; break;
            case RequestKind::SoftwareVersion: name = "version"; break;
            case RequestKind::ReadMemory:
                name = QStringLiteral("%1").arg(r.start.value_or(0), 4, 16, QLatin1Char('0')).toStdString();
                break;
            case RequestKind::ReadRegisters:
                name = QStringLiteral("%1").arg(r.start.value_or(0), 2, 16, QLatin1Char('0')).toStdString();
                break;
            default: name = "other"; break;
        }
        if (trail.empty() || trail.back() != name) {
            trail.push_back(name);
        }
    }
    return trail;
}

using SeenBox = lornit::test::ShownBox;
using View = lornit::test::View;
using lornit::test::Snapshot;

// Records the boxes of a cycle with what the window showed meanwhile.
class BoxProbe : public lornit::test::BoxRecorder {
public:
    explicit BoxProbe(const TForm1& form) : BoxRecorder(&form) {}
};

// Runs the event loop until `done` or `timeoutMs` has passed; true if done.
inline bool RunUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    return QTest::qWaitFor(done, timeoutMs);
}

// A window over the virtual link, shown (so lamps really paint), with a box
// probe. Everything happens on the virtual clock except timer ticks.
class VirtualCycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        form = lornit::test::MakeForm(dir);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        probe = std::make_unique<BoxProbe>(*form);
        // The address edit starts at 0.
        device().update([](DeviceState& s) { s.address = 0; });
    }
    void TearDown() override {
        probe.reset();
        form.reset();
        ContinuousMode = false;
    }

    DeviceModel& device() { return vlink.device; }
    RecordingLine& line() { return *vlink.line; }

    // The device's answers: the counts base + 1 .. base + 16, and the given
    // status and limit bytes and texts.
    void SetDevice(std::uint32_t countBase, std::array<std::uint8_t, 4> status,
                   std::array<std::uint8_t, 4> limits, const char* id = "id",
                   const char* version = "ver") {
        device().update([&](DeviceState& s) {
            for (std::size_t c = 0; c < 16; ++c) {
                s.counts[c] = countBase + static_cast<std::uint32_t>(c) + 1;
            }
            s.status = status;
            s.limitSwitches = limits;
            s.idText = Cp1251(id);
            s.versionText = Cp1251(version);
        });
    }

    // The handlers as their events run them.
    void Read() { form->mxFSB_ReadClick(form->mxFSB_Read); }
    void Tick() { form->Timer1Timer(form->Timer1); }
    void Forget() {
        device().clearRequests();
        device().clearFaults();
        probe->boxes.clear();
    }

    VirtualLink vlink;
    lornit::test::ProgramDir dir;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<BoxProbe> probe;
};

}  // namespace cycletest
