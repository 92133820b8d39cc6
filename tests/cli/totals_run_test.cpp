// The totals under the real programs: lornit-read polls lornit-sim on a
// pseudo-terminal while the simulated device goes through one-off events at
// its own counts requests (short replies, glitches, a reset, a swap for
// another device), and the totals must rise by what the device truly
// counted, as lornit-sim's truth report says at exit. The events come at
// request numbers, never at moments, and the device counts a fixed step per
// counts request, so the comparisons are exact however late the requests
// come. With one attempt per request a reply that comes too late on a busy
// machine is a failed reading in the records, never a silent retry that
// hides an event; what such a failure changes is allowed for below.
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

using lornit::test::ChildProcess;

namespace {

using Channels = std::array<std::uint64_t, 16>;

std::optional<Channels> ChannelsOf(const QJsonValue& v) {
    if (!v.isArray() || v.toArray().size() != 16) {
        return std::nullopt;
    }
    Channels out{};
    for (int c = 0; c < 16; ++c) {
        out[static_cast<std::size_t>(c)] = static_cast<std::uint64_t>(v.toArray()[c].toInteger());
    }
    return out;
}

std::vector<int> NumbersOf(const QJsonValue& v) {
    std::vector<int> out;
    for (const QJsonValue& n : v.toArray()) {
        out.push_back(n.toInt());
    }
    return out;
}

struct Record {
    QString line;  // as printed, for messages
    int address = 0;
    int result = -1;
    QString error;
    QString id;
    std::optional<Channels> counts;
    std::optional<Channels> totals;
    std::vector<int> suspect;
    std::optional<Channels> glitches;
};

// One device at the address as lornit-sim's truth report tells it.
struct Truth {
    int address = 0;
    QString id;
    int firstRequest = 0;
    int wholeReplies = 0;
    Channels lastCounts{};
    Channels increase{};
    Channels unread{};  // summed over its resets
    int resets = 0;
};

class TotalsRunTest : public ::testing::Test {
protected:
    // lornit-sim with a device at each address, counting per request.
    void startSim(const QStringList& events, const QString& addresses = "1") {
        QStringList args{"--address", addresses, "--baud", "19200", "--count-per-request", "--truth", truthFile()};
        for (const QString& e : events) {
            args << "--event" << e;
        }
        sim.emplace(QStringLiteral(LORNIT_SIM_PATH), args);
        ASSERT_TRUE(sim->started()) << sim->errorString().toStdString();
        QByteArray out;
        for (int i = 0; i < 100 && !out.contains('\n'); ++i) {
            sim->waitForOutput(100);
            out += sim->readOut();
        }
        ASSERT_TRUE(out.contains('\n')) << sim->readErr().toStdString();
        port = QString::fromUtf8(out.left(out.indexOf('\n')));
    }

    // lornit-read polling the simulator `count` rounds into the store; its
    // records, its journal in `journal`.
    std::vector<Record> poll(int count, const QString& addresses = "1") {
        ChildProcess p(QStringLiteral(LORNIT_READ_PATH),
                       {"--port", port, "--address", addresses, "--speed", "19200", "--line", "hall", "--json",
                        "--store", store(), "--interval", "20", "--attempts", "1", "--count",
                        QString::number(count)});
        std::vector<Record> records;
        if (!p.started() || !p.waitForExit(120000)) {
            ADD_FAILURE() << "lornit-read did not run to its end";
            return records;
        }
        journal = QString::fromUtf8(p.readErr());
        for (const QByteArray& line : p.readOut().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.isEmpty()) {
                continue;
            }
            Record& r = records.emplace_back();
            r.line = QString::fromUtf8(line);
            r.address = o["address"].toInt();
            r.result = o["result"].toInt(-1);
            r.error = o["error"].toString();
            r.id = o["id"].toString();
            r.counts = ChannelsOf(o["counts"]);
            r.totals = ChannelsOf(o["totals"]);
            r.suspect = NumbersOf(o["suspect"]);
            r.glitches = ChannelsOf(o["glitches"]);
        }
        const bool failed = std::any_of(records.begin(), records.end(), [](const Record& r) { return r.result != 0; });
        EXPECT_EQ(p.exitCode(), failed ? 1 : 0) << "1 when a reading failed: " << journal.toStdString();
        return records;
    }

    // Stops the simulator and reads what its devices truly counted.
    std::vector<Truth> stopSim() {
        std::vector<Truth> out;
        sim->signal(SIGTERM);
        EXPECT_TRUE(sim->waitForExit(10000));
        EXPECT_EQ(sim->exitCode(), 0) << sim->readErr().toStdString();
        QFile f(truthFile());
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << "no truth report";
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.isEmpty()) {
                continue;
            }
            Truth& t = out.emplace_back();
            t.address = o["address"].toInt();
            t.id = o["id"].toString();
            t.firstRequest = o["first_request"].toInt();
            t.wholeReplies = o["whole_replies"].toInt();
            t.lastCounts = ChannelsOf(o["last_counts"]).value_or(Channels{});
            t.increase = ChannelsOf(o["increase"]).value_or(Channels{});
            for (const QJsonValue& reset : o["resets"].toArray()) {
                const Channels unread = ChannelsOf(reset.toObject()["unread"]).value_or(Channels{});
                for (std::size_t c = 0; c < 16; ++c) {
                    t.unread[c] += unread[c];
                }
                ++t.resets;
            }
        }
        return out;
    }

    QString truthFile() const { return dir.filePath("truth.json"); }
    QString store() const { return dir.filePath("hall.db"); }

    QTemporaryDir dir;
    std::optional<ChildProcess> sim;
    QString port;
    QString journal;
};

std::vector<Record> OfAddress(const std::vector<Record>& records, int address) {
    std::vector<Record> out;
    for (const Record& r : records) {
        if (r.address == address) {
            out.push_back(r);
        }
    }
    return out;
}

const Record* LastGood(const std::vector<Record>& records) {
    for (auto r = records.rbegin(); r != records.rend(); ++r) {
        if (r->result == 0 && r->totals && r->suspect.empty()) {
            return &*r;
        }
    }
    return nullptr;
}

// What holds for every reading of a device: totals never fall; a reading
// that is not good, or a channel held as suspect, leaves the totals where
// the reading before left them; a short reply is a failed reading.
void ExpectTotalsMoveOnlyOnGoodReadings(const std::vector<Record>& records) {
    std::optional<Channels> before;
    for (const Record& r : records) {
        if (r.result == 6) {
            EXPECT_EQ(r.error, "reply shorter than asked") << r.line.toStdString();
            EXPECT_FALSE(r.counts.has_value()) << "a short reply's counts are no counts: " << r.line.toStdString();
        }
        if (!r.totals) {
            EXPECT_FALSE(before.has_value()) << "totals lost: " << r.line.toStdString();
            continue;
        }
        if (before) {
            for (std::size_t c = 0; c < 16; ++c) {
                ASSERT_GE((*r.totals)[c], (*before)[c]) << "channel " << c + 1 << ": " << r.line.toStdString();
            }
            if (r.result != 0) {
                EXPECT_EQ(*r.totals, *before) << "a failed reading moved the totals: " << r.line.toStdString();
            }
            for (const int c : r.suspect) {
                ASSERT_TRUE(c >= 1 && c <= 16) << r.line.toStdString();
                EXPECT_EQ((*r.totals)[c - 1], (*before)[c - 1])
                    << "suspect channel " << c << " moved: " << r.line.toStdString();
            }
        }
        before = r.totals;
    }
}

// Whether the reader read the device's first whole counts reply and its
// last: its first reading succeeded, and its last good one shows what the
// device's last whole reply showed. Otherwise a reply came too late and the
// reader's span is shorter than the truth's.
bool ReadTheWholeSpan(const std::vector<Record>& records, const Truth& truth) {
    const Record* last = LastGood(records);
    return !records.empty() && records.front().result == 0 && records.front().suspect.empty() &&
           last != nullptr && last->counts == std::optional(truth.lastCounts);
}

// The rise of the totals from the device's first good reading to its last
// against the truth: exact, less what was counted before a reset and never
// shown, when the reader read the whole span; otherwise no more than that.
void ExpectTotalsRoseByTheTruth(const std::vector<Record>& records, const Truth& truth) {
    const auto first = std::find_if(records.begin(), records.end(), [](const Record& r) {
        return r.result == 0 && r.totals && r.suspect.empty();
    });
    const Record* last = LastGood(records);
    ASSERT_TRUE(first != records.end() && last != nullptr) << "no good reading of address " << truth.address;
    const bool exact = ReadTheWholeSpan(records, truth);
    if (!exact) {
        std::printf("[ figures  ] address %d: a reply came too late, the totals compared as at most the truth\n",
                    truth.address);
    }
    for (std::size_t c = 0; c < 16; ++c) {
        const std::uint64_t rose = (*last->totals)[c] - (*first->totals)[c];
        const std::uint64_t truly = truth.increase[c] - truth.unread[c];
        if (exact) {
            EXPECT_EQ(rose, truly) << "address " << truth.address << ", channel " << c + 1;
        } else {
            EXPECT_LE(rose, truly) << "address " << truth.address << ", channel " << c + 1;
        }
    }
}

// The glitches the device's last reading that carries them has counted.
std::optional<Channels> LastGlitches(const std::vector<Record>& records) {
    for (auto r = records.rbegin(); r != records.rend(); ++r) {
        if (r->glitches) {
            return r->glitches;
        }
    }
    return std::nullopt;
}

bool AllReadingsAnswered(const std::vector<Record>& records) {
    return std::all_of(records.begin(), records.end(), [](const Record& r) { return r.result == 0 || r.result == 6; });
}

// Short replies of 0, 32 and 62 of the 64 count bytes, each once: three
// failed readings that move nothing, and the totals in the end what the
// device counted.
TEST_F(TotalsRunTest, ShortCountsRepliesNeverMoveTheTotals) {
    startSim({"1:4:short:0", "1:8:short:32", "1:12:short:62"});
    const std::vector<Record> records = poll(18);
    const std::vector<Truth> truth = stopSim();
    ASSERT_EQ(truth.size(), 1u);
    ExpectTotalsMoveOnlyOnGoodReadings(records);
    ExpectTotalsRoseByTheTruth(records, truth[0]);
    if (AllReadingsAnswered(records)) {
        EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const Record& r) { return r.result == 6; }), 3)
            << "each short reply is its reading's result";
    }
}

// A glitch down, one to zero, one to 4e9, one up by far more than a second
// can count: each held, then dropped as a misread and counted; the totals
// rise by exactly what the device counted.
TEST_F(TotalsRunTest, GlitchesAreDroppedAndCountedAndTheTotalsAreTheTruth) {
    startSim({"1:4:glitch:1-3:-1000", "1:8:glitch:5-7:0", "1:12:glitch:8,10:4000000000",
              "1:16:glitch:11-13:+100000000"});
    const std::vector<Record> records = poll(22);
    const std::vector<Truth> truth = stopSim();
    ASSERT_EQ(truth.size(), 1u);
    ExpectTotalsMoveOnlyOnGoodReadings(records);
    ExpectTotalsRoseByTheTruth(records, truth[0]);

    const std::optional<Channels> counted = LastGlitches(records);
    ASSERT_TRUE(counted.has_value()) << "no reading counted the glitches";
    const Channels glitches = *counted;
    const std::array<bool, 16> glitched = {true, true, true, false, true, true, true, true,
                                           false, true, true, true, true, false, false, false};
    for (std::size_t c = 0; c < 16; ++c) {
        if (!glitched[c]) {
            EXPECT_EQ(glitches[c], 0u) << "channel " << c + 1 << " read true all along";
        } else if (AllReadingsAnswered(records)) {
            EXPECT_EQ(glitches[c], 1u) << "channel " << c + 1;
        } else {
            EXPECT_LE(glitches[c], 1u) << "channel " << c + 1;  // a late glitch reply was never read
        }
    }
}

// A real reset: held, confirmed by the next reading, and what the device
// counted since added; nothing counted as a glitch. It comes after channel
// 16 has wrapped (near the 42nd request), so on every channel the fall is
// one no wrap explains, whatever the time between the readings (a fall from
// near the top to near 0 is a wrap when the time allows it).
TEST_F(TotalsRunTest, ARealResetAfterAWrapIsConfirmedAndAdded) {
    startSim({"1:50:reset"});
    const std::vector<Record> records = poll(60);
    const std::vector<Truth> truth = stopSim();
    ASSERT_EQ(truth.size(), 1u);
    EXPECT_EQ(truth[0].resets, 1);
    ExpectTotalsMoveOnlyOnGoodReadings(records);
    ExpectTotalsRoseByTheTruth(records, truth[0]);
    EXPECT_EQ(LastGlitches(records), std::optional(Channels{})) << "a reset is no misread";
}

// The device is unplugged for one request and another one is connected;
// the identity cycle after the failure gets no texts, so the counts alone
// cannot tell. When the identity is asked again the new device's texts
// start a new series at 0, and the old series never takes the new device's
// counts (its channels 1 and 16 start at 3.5e9).
TEST_F(TotalsRunTest, ASwappedDeviceStartsANewSeriesAndIsNotMergedIntoTheOld) {
    // Channels 1 and 16 of the new device at 3.5e9: a jump no input can
    // count, and a fall from near the top that no wrap explains.
    startSim({"1:5:gone:1", "1:5:no-id:1", "1:6:replace:1,16:3500000000"});
    const std::vector<Record> records = poll(40);
    const std::vector<Truth> truth = stopSim();
    ASSERT_EQ(truth.size(), 2u);
    const QString oldId = QString::fromUtf8("ЛОРНИТ-16 зав. № 0042");
    const QString newId = QString::fromUtf8("ЛОРНИТ-16 зав. № 0057");
    ASSERT_EQ(truth[0].id, oldId);
    ASSERT_EQ(truth[1].id, newId);
    EXPECT_EQ(truth[1].firstRequest, 6);

    EXPECT_TRUE(journal.contains(QString::fromUtf8("address 1 is another device now (ЛОРНИТ-16 зав. № 0057, "
                                                   "ПО вер. 2.08), before ЛОРНИТ-16 зав. № 0042")))
        << journal.toStdString();
    const auto start = std::find_if(records.begin(), records.end(), [&](const Record& r) {
        return r.result == 0 && r.id == newId && r.totals == std::optional(Channels{});
    });
    ASSERT_NE(start, records.end()) << "no reading began a new series at 0";
    const std::vector<Record> before(records.begin(), start);
    const std::vector<Record> after(start, records.end());
    ExpectTotalsMoveOnlyOnGoodReadings(before);
    ExpectTotalsMoveOnlyOnGoodReadings(after);
    ASSERT_FALSE(before.empty());
    for (const Record& r : before) {
        if (r.totals) {
            EXPECT_LT((*r.totals)[0], 1'000'000'000u) << "the new device's count merged: " << r.line.toStdString();
            EXPECT_LT((*r.totals)[15], 1'000'000'000u) << "the new device's count merged: " << r.line.toStdString();
        }
    }
    const Record* oldLast = LastGood(before);
    ASSERT_NE(oldLast, nullptr);
    for (std::size_t c = 0; c < 16; ++c) {
        EXPECT_LE((*oldLast->totals)[c], truth[0].increase[c] + truth[1].increase[c]) << "channel " << c + 1;
    }
    // The new series: the new device's own rise from the reading that began it.
    const Record* newLast = LastGood(after);
    ASSERT_NE(newLast, nullptr);
    for (const Record& r : after) {
        EXPECT_TRUE(r.id.isEmpty() || r.id == newId) << r.line.toStdString();
    }
    for (std::size_t c = 0; c < 16; ++c) {
        EXPECT_EQ((*newLast->totals)[c], (*newLast->counts)[c] - (*start->counts)[c]) << "channel " << c + 1;
    }
}

// The headline: one run of a bus against the simulator, device 2 with a
// short reply, a glitch down, a glitch up and a real reset, device 1
// without; the store's day report gives each device's true increase.
TEST_F(TotalsRunTest, TheDayReportOfARunWithEveryMishapIsTheTrueIncrease) {
    startSim({"2:5:short:32", "2:10:glitch:1-8:-1000", "2:15:glitch:9-15:+100000000", "2:20:reset"}, "1,2");
    const std::vector<Record> records = poll(30, "1,2");
    const std::vector<Truth> truth = stopSim();
    ASSERT_EQ(truth.size(), 2u);

    const QDate today = QDate::currentDate();
    ChildProcess report(QStringLiteral(LORNIT_READ_PATH),
                        {"--store", store(), "--report", "day", "--json", "--from",
                         today.addDays(-1).toString(Qt::ISODate), "--to", today.addDays(1).toString(Qt::ISODate)});
    ASSERT_TRUE(report.waitForExit(10000));
    ASSERT_EQ(report.exitCode(), 0) << report.readErr().toStdString();
    std::map<int, Channels> reported;
    for (const QByteArray& line : report.readOut().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.isEmpty()) {
            continue;
        }
        const Channels increase = ChannelsOf(o["increase"]).value_or(Channels{});
        for (std::size_t c = 0; c < 16; ++c) {
            reported[o["address"].toInt()][c] += increase[c];
        }
    }
    for (const Truth& t : truth) {
        const std::vector<Record> own = OfAddress(records, t.address);
        ExpectTotalsMoveOnlyOnGoodReadings(own);
        ASSERT_NE(LastGood(own), nullptr) << "address " << t.address;
        const bool exact = ReadTheWholeSpan(own, t);
        for (std::size_t c = 0; c < 16; ++c) {
            const std::uint64_t truly = t.increase[c] - t.unread[c];
            if (exact) {
                EXPECT_EQ(reported[t.address][c], truly) << "address " << t.address << ", channel " << c + 1;
            } else {
                EXPECT_LE(reported[t.address][c], truly) << "address " << t.address << ", channel " << c + 1;
            }
        }
        EXPECT_GT(reported[t.address][0], 0u) << "address " << t.address << " counted";
    }
    EXPECT_EQ(truth[1].resets, 1);
}

}  // namespace
