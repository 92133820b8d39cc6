// lornit-read's Modbus TCP server as a SCADA sees it: the real program
// polling simulated devices 1-3 on a pseudo-terminal with --modbus, read by
// real clients (mbpoll, pymodbus) and by raw sockets from the test. Every
// register is compared with the run's JSON record of the same seq; writes,
// unknown units, a silenced device, channel 16 across its wrap with a total
// beyond 32 bits from the store, and hostile clients (a broken header, a
// frame that never ends, idle connections by the hundred, a client that
// never reads) against polling that goes on;
// with a store whose disk fills, nothing is served that it did not keep.
#include "simulator/sim_host.h"
#include "tests/support/free_port.h"
#include "tests/support/modbus_client.h"
#include "tests/support/small_disk.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

using lornit::sim::DeviceModel;
using lornit::sim::DeviceState;
using lornit::sim::HostOptions;
using lornit::sim::Match;
using lornit::sim::SimHost;
using lornit::test::ChildProcess;
using lornit::test::FreePort;
using planttest::RawClient;
using namespace std::chrono_literals;
namespace faults = lornit::sim::faults;

namespace {

constexpr std::uint64_t kWrap = 1ULL << 32;
// The map as docs/modbus.md gives it (written here again on purpose: the
// test checks the document's addresses, not the code's constants).
constexpr int kCounts = 0, kTotals = 32, kSeq = 96, kRates = 100, kScaled = 132, kResult = 196, kAnswering = 197,
              kAge = 198, kGlitches = 200, kChannelGlitches = 204, kIdText = 300, kVersionText = 348, kRegisters = 396;
constexpr int kBreaks = 0, kShorts = 16, kLimits = 32, kAnsweringBit = 36, kBits = 37;

std::uint64_t Word64(const std::vector<std::uint16_t>& r, int at) {
    return std::uint64_t{r[at]} << 48 | std::uint64_t{r[at + 1]} << 32 | std::uint64_t{r[at + 2]} << 16 | r[at + 3];
}
std::uint32_t Word32(const std::vector<std::uint16_t>& r, int at) { return std::uint32_t{r[at]} << 16 | r[at + 1]; }
QString Text(const std::vector<std::uint16_t>& r, int at) {
    QByteArray bytes;
    for (int i = 0; i < 48; ++i) {
        bytes += static_cast<char>(r[at + i] >> 8);
        bytes += static_cast<char>(r[at + i] & 0xFF);
    }
    return QString::fromUtf8(bytes.left(bytes.indexOf('\0') < 0 ? bytes.size() : bytes.indexOf('\0')));
}

// One unit read whole, every request from the same record.
struct Unit {
    std::vector<std::uint16_t> regs;
    std::vector<bool> bits;
    std::uint64_t seq() const { return Word64(regs, kSeq); }
};

std::optional<Unit> ReadUnit(RawClient& client, std::uint8_t unit) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto before = client.registers(unit, kSeq, 4);
        Unit u;
        for (const auto& [first, count] : {std::pair{0, 125}, {125, 125}, {250, 125}, {375, kRegisters - 375}}) {
            const auto part = client.registers(unit, first, count);
            if (!part) {
                return std::nullopt;
            }
            u.regs.insert(u.regs.end(), part->begin(), part->end());
        }
        const auto bits = client.bits(unit, 0, kBits);
        const auto after = client.registers(unit, kSeq, 4);
        if (!before || !bits || !after) {
            return std::nullopt;
        }
        u.bits = *bits;
        // A new record in between: read again.
        if (Word64(*before, 0) == u.seq() && Word64(*after, 0) == u.seq()) {
            return u;
        }
    }
    return std::nullopt;
}

// The register map against the record it was made from.
void ExpectUnitIs(const Unit& u, const QJsonObject& j) {
    SCOPED_TRACE("address " + std::to_string(j["address"].toInt()) + " seq " + std::to_string(u.seq()));
    EXPECT_EQ(u.regs[kResult], j["result"].toInt());
    const bool good = j["result"].toInt() == 0;
    EXPECT_EQ(u.regs[kAnswering], good ? 1 : 0);
    EXPECT_EQ(u.bits[kAnsweringBit], good);
    EXPECT_EQ(Text(u.regs, kIdText), j["id"].toString());
    EXPECT_EQ(Text(u.regs, kVersionText), j["version"].toString());
    std::uint64_t glitches = 0;
    for (int c = 0; c < 16; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c + 1));
        if (good) {
            EXPECT_EQ(Word32(u.regs, kCounts + 2 * c), static_cast<std::uint64_t>(j["counts"][c].toDouble()));
            const float rate = std::bit_cast<float>(Word32(u.regs, kRates + 2 * c));
            if (j["rates"][c].isNull()) {
                EXPECT_TRUE(std::isnan(rate));
            } else {
                EXPECT_NEAR(rate, j["rates"][c].toDouble(), 0.0005 + 1e-6 * std::abs(rate));
            }
            EXPECT_EQ(u.bits[kBreaks + c], j["break"][c].toBool());
            EXPECT_EQ(u.bits[kShorts + c], j["short_circuit"][c].toBool());
        }
        // JSON integers above 2^53 would not survive a double: the test's
        // totals stay well below.
        EXPECT_EQ(Word64(u.regs, kTotals + 4 * c),
                  j["totals"].isNull() ? 0 : static_cast<std::uint64_t>(j["totals"][c].toDouble()));
        const double scaled = std::bit_cast<double>(Word64(u.regs, kScaled + 4 * c));
        const QJsonValue channel = j["channels"][c];
        if (channel.isObject() && !channel["total"].isNull()) {
            EXPECT_DOUBLE_EQ(scaled, channel["total"].toDouble());
        } else {
            EXPECT_TRUE(std::isnan(scaled)) << scaled;
        }
        const auto g = static_cast<std::uint64_t>(j["glitches"][c].toDouble());
        EXPECT_EQ(Word64(u.regs, kChannelGlitches + 4 * c), g);
        glitches += g;
    }
    EXPECT_EQ(Word64(u.regs, kGlitches), glitches);
    if (good) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(u.bits[kLimits + i], j["limit_switches"][i].toBool());
        }
        EXPECT_LT(Word32(u.regs, kAge), 3600u) << "the reading was just taken";
    }
}

long VmRssKb(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

class ModbusRunTest : public ::testing::Test {
protected:
    ModbusRunTest() : host(HostOptions{.pacing = false, .addresses = {1, 2, 3}}) {
        for (std::uint8_t a = 1; a <= 3; ++a) {
            host.device(a).update([a](DeviceState& s) {
                for (std::size_t c = 0; c < 16; ++c) {
                    s.counts[c] = a * 1'000'000u + static_cast<std::uint32_t>(c) * 1000u;
                }
                // Lamps that differ between the devices.
                s.status = {static_cast<std::uint8_t>(a), 0x80, static_cast<std::uint8_t>(a << 4), 0x01};
                s.limitSwitches = {static_cast<std::uint8_t>(a & 1), 0, 1, static_cast<std::uint8_t>(a >> 1)};
            });
        }
        // Channel 16 of device 3 starts near the top and wraps within a
        // few seconds.
        host.device(3).update([](DeviceState& s) { s.counts[15] = static_cast<std::uint32_t>(kWrap - 60'000); });
        grower = std::thread([this] {
            while (growing) {
                std::this_thread::sleep_for(50ms);
                for (std::uint8_t a = 1; a <= 3; ++a) {
                    host.device(a).update([a](DeviceState& s) {
                        for (std::size_t c = 0; c < 15; ++c) {
                            s.counts[c] += a * static_cast<std::uint32_t>(c + 1);
                        }
                        s.counts[15] += a == 3 ? 700 : 1;
                    });
                }
            }
        });
        QFile map(dir.filePath("channels.ini"));
        map.open(QIODevice::WriteOnly);
        map.write("[2]\n1 = Water; 0.01; m3\n16 = Parts; 3\n");
    }
    ~ModbusRunTest() override {
        growing = false;
        grower.join();
    }

    // lornit-read polling devices 1-3 every 200 ms, serving Modbus.
    void start(QStringList more = {}) {
        port = FreePort();
        reader.emplace(
            QStringLiteral(LORNIT_READ_PATH),
            QStringList{"--port", QString::fromStdString(host.path()), "--address", "1-3", "--speed", "19200",
                        "--attempts", "1", "--reply-timeout", "20", "--interval", "200", "--json", "--channels",
                        dir.filePath("channels.ini"), "--modbus", QStringLiteral("127.0.0.1:%1").arg(port)} +
                more);
        ASSERT_TRUE(reader->started());
        // A run with a store numbers on from it: its first record, whatever
        // its seq.
        for (std::uint8_t a = 1; a <= 3; ++a) {
            for (int i = 0; i < 300 && !newest(a); ++i) {
                reader->waitForOutput(100);
            }
            ASSERT_TRUE(newest(a)) << reader->readErr().toStdString();
        }
    }

    // The JSON record of `address` with `seq`, waited for a bounded time.
    std::optional<QJsonObject> record(int address, std::uint64_t seq) {
        for (int i = 0; i < 300; ++i) {
            collect();
            const auto it = records.find({address, seq});
            if (it != records.end()) {
                return it->second;
            }
            reader->waitForOutput(100);
        }
        return std::nullopt;
    }
    // The newest record of `address` so far.
    std::optional<QJsonObject> newest(int address) {
        collect();
        std::optional<QJsonObject> out;
        for (const auto& [key, j] : records) {
            if (key.first == address) {
                out = j;
            }
        }
        return out;
    }
    void collect() {
        pending += reader->readOut();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QJsonObject j = QJsonDocument::fromJson(pending.left(end)).object();
            pending.remove(0, end + 1);
            records[{j["address"].toInt(), static_cast<std::uint64_t>(j["seq"].toDouble())}] = j;
        }
    }

    SimHost host;
    QTemporaryDir dir;
    std::atomic<bool> growing{true};
    std::thread grower;
    int port = 0;
    std::optional<ChildProcess> reader;
    QByteArray pending;
    std::map<std::pair<int, std::uint64_t>, QJsonObject> records;
};

}  // namespace

TEST_F(ModbusRunTest, EveryRegisterEqualsTheRecordOfItsSeqAndChannel16ReadsExactlyAcrossItsWrap) {
    // A store whose total of device 3's channel 16 is beyond 32 bits, so
    // that every word of it is read: one round to make the store, and the
    // total moved up by 2^40 in it, as years of counting would.
    const QString store = dir.filePath("hall.db");
    const lornit::test::ToolRun made = lornit::test::RunTool(
        QStringLiteral(LORNIT_READ_PATH), {"--port", QString::fromStdString(host.path()), "--address", "1-3", "--speed",
                                           "19200", "--interval", "100", "--count", "1", "--store", store});
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(store).constData(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE device SET total_16 = total_16 + 1099511627776 WHERE address = 3", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
    start({"--store", store});
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    for (std::uint8_t a = 1; a <= 3; ++a) {
        const auto u = ReadUnit(client, a);
        ASSERT_TRUE(u);
        const auto j = record(a, u->seq());
        ASSERT_TRUE(j);
        ExpectUnitIs(*u, *j);
    }
    // Device 3's channel 16 near the top of its counter, then past it: the
    // registers follow the record exactly on both sides.
    bool high = false;
    bool wrapped = false;
    for (int i = 0; i < 200 && !(high && wrapped); ++i) {
        const auto u = ReadUnit(client, 3);
        ASSERT_TRUE(u);
        const auto j = record(3, u->seq());
        ASSERT_TRUE(j);
        ExpectUnitIs(*u, *j);
        const std::uint32_t count = Word32(u->regs, kCounts + 30);
        EXPECT_EQ(u->regs[kTotals + 61], 0x0100) << "2^40 and what channel 16 counted";
        high = high || count >= 0xFFFF0000u;
        wrapped = wrapped || count < 0x10000000u;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(high);
    EXPECT_TRUE(wrapped);
}

TEST_F(ModbusRunTest, MbpollAndPymodbusReadWhatTheRecordSays) {
    start();
    const QString mbpoll = QStandardPaths::findExecutable(QStringLiteral("mbpoll"));
    if (mbpoll.isEmpty()) {
        GTEST_SKIP() << "mbpoll is not installed (Debian package mbpoll)";
    }
    // Counts, totals and seq of device 2 in one request, as docs/modbus.md
    // shows it (mbpoll counts references from 1).
    const lornit::test::ToolRun read = lornit::test::RunTool(
        mbpoll,
        {"-m", "tcp", "-a", "2", "-r", "1", "-c", "100", "-t", "3", "-1", "-p", QString::number(port), "127.0.0.1"});
    ASSERT_EQ(read.exitCode, 0) << read.out.toStdString() << read.err.toStdString();
    std::vector<std::uint16_t> regs(100);
    int seen = 0;
    for (const QString& line : read.out.split('\n')) {
        // "[12]: \t34567 (-30969)"
        const qsizetype close = line.indexOf(QStringLiteral("]:"));
        if (line.startsWith('[') && close > 0) {
            const int ref = line.mid(1, close - 1).toInt();
            regs.at(static_cast<std::size_t>(ref - 1)) =
                static_cast<std::uint16_t>(line.mid(close + 2).trimmed().section(' ', 0, 0).toUInt());
            ++seen;
        }
    }
    ASSERT_EQ(seen, 100) << read.out.toStdString();
    const auto j = record(2, Word64(regs, kSeq));
    ASSERT_TRUE(j);
    for (int c = 0; c < 16; ++c) {
        EXPECT_EQ(Word32(regs, 2 * c), static_cast<std::uint64_t>((*j)["counts"][c].toDouble())) << c + 1;
        EXPECT_EQ(Word64(regs, kTotals + 4 * c), static_cast<std::uint64_t>((*j)["totals"][c].toDouble())) << c + 1;
    }
    // A write is refused, whatever it writes.
    for (const QStringList& write : {QStringList{"-t", "4", "-r", "1"}, QStringList{"-t", "0", "-r", "1"}}) {
        const lornit::test::ToolRun w =
            lornit::test::RunTool(mbpoll, QStringList{"-m", "tcp", "-a", "2", "-p", QString::number(port)} + write +
                                              QStringList{"127.0.0.1", "1"});
        EXPECT_NE(w.exitCode, 0);
        EXPECT_TRUE((w.out + w.err).contains(QStringLiteral("Illegal function"))) << (w.out + w.err).toStdString();
    }

    if (lornit::test::RunTool(QStringLiteral("/usr/bin/python3"), {"-c", "import pymodbus.client"}).exitCode != 0) {
        GTEST_SKIP() << "pymodbus is not installed (Debian package python3-pymodbus)";
    }
    // Device 1 in three requests, then its lamps; seq before and after
    // tell whether they belong to one record.
    const QString script = QStringLiteral(
        "import sys\n"
        "from pymodbus.client import ModbusTcpClient\n"
        "c = ModbusTcpClient('127.0.0.1', port=int(sys.argv[1]))\n"
        "assert c.connect()\n"
        "for _ in range(50):\n"
        "    a = c.read_input_registers(0, 125, slave=1).registers\n"
        "    b = c.read_input_registers(125, 125, slave=1).registers\n"
        "    b += c.read_input_registers(250, 125, slave=1).registers\n"
        "    s = c.read_input_registers(96, 4, slave=1).registers\n"
        "    if a[96:100] == s: break\n"
        "bits = c.read_discrete_inputs(0, 37, slave=1).bits[:37]\n"
        "w = c.write_register(0, 1, slave=1)\n"
        "print(' '.join(str(v) for v in a + b))\n"
        "print(' '.join('1' if v else '0' for v in bits))\n"
        "print(w.isError(), getattr(w, 'exception_code', None))\n");
    const lornit::test::ToolRun py =
        lornit::test::RunTool(QStringLiteral("/usr/bin/python3"), {"-c", script, QString::number(port)});
    ASSERT_EQ(py.exitCode, 0) << py.err.toStdString();
    const QStringList lines = py.out.split('\n');
    ASSERT_GE(lines.size(), 3);
    std::vector<std::uint16_t> all;
    for (const QString& v : lines[0].split(' ')) {
        all.push_back(static_cast<std::uint16_t>(v.toUInt()));
    }
    ASSERT_EQ(all.size(), 375u);
    const auto j1 = record(1, Word64(all, kSeq));
    ASSERT_TRUE(j1);
    for (int c = 0; c < 16; ++c) {
        EXPECT_EQ(Word32(all, 2 * c), static_cast<std::uint64_t>((*j1)["counts"][c].toDouble())) << c + 1;
        EXPECT_TRUE(std::isnan(std::bit_cast<double>(Word64(all, kScaled + 4 * c)))) << "device 1 has no channel map";
    }
    EXPECT_EQ(Text(all, kIdText), (*j1)["id"].toString());
    // The lamps stay as they are in this test: any record shows them.
    QStringList lamps;
    for (const char* key : {"break", "short_circuit", "limit_switches"}) {
        for (const QJsonValue& v : (*j1)[key].toArray()) {
            lamps << (v.toBool() ? "1" : "0");
        }
    }
    lamps << "1";
    EXPECT_EQ(lines[1], lamps.join(' '));
    EXPECT_EQ(lines[2].trimmed(), QStringLiteral("True 1")) << "a write is an illegal function";
}

TEST_F(ModbusRunTest, WritesUnknownUnitsAndBadRequestsGetTheirExceptions) {
    start();
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    struct Case {
        std::uint8_t unit, function;
        std::uint16_t first, quantity;
        std::uint8_t exception;
    };
    const Case cases[] = {
        {2, 1, 0, 1, 0x01},       {2, 3, 0, 1, 0x01},   {2, 5, 0, 0xFF00, 0x01}, {2, 6, 0, 1, 0x01},
        {2, 15, 0, 1, 0x01},      {2, 16, 0, 1, 0x01},  {2, 22, 0, 1, 0x01},     {2, 23, 0, 1, 0x01},
        {2, 43, 0x0E01, 0, 0x01}, {2, 4, 0, 126, 0x03}, {2, 4, 0, 0, 0x03},      {2, 2, 0, 2001, 0x03},
        {2, 4, 390, 10, 0x02},    {2, 2, 30, 8, 0x02},  {9, 4, 0, 2, 0x0B},      {0, 4, 0, 2, 0x0B},
        {129, 2, 0, 1, 0x0B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("unit " + std::to_string(c.unit) + " function " + std::to_string(c.function));
        const auto r = client.ask(c.unit, c.function, c.first, c.quantity);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 2u);
        EXPECT_EQ((*r)[0], c.function | 0x80);
        EXPECT_EQ((*r)[1], c.exception);
    }
    // The last register and the last bit are there.
    EXPECT_TRUE(client.registers(2, kRegisters - 1, 1));
    EXPECT_TRUE(client.bits(2, kBits - 1, 1));
}

TEST_F(ModbusRunTest, ASilencedDeviceKeepsItsLastValuesWithAnsweringOffAndItsAgeGrowing) {
    start();
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    const auto lastGood = ReadUnit(client, 3);
    ASSERT_TRUE(lastGood);
    host.device(3).setFault(Match{}, faults::silent());
    // Its first failed reading, as the JSON says it.
    std::optional<QJsonObject> failed;
    for (int i = 0; i < 300 && !failed; ++i) {
        const auto j = newest(3);
        if (j && (*j)["result"].toInt() != 0) {
            failed = j;
        } else {
            reader->waitForOutput(100);
        }
    }
    ASSERT_TRUE(failed);
    const auto u = ReadUnit(client, 3);
    ASSERT_TRUE(u);
    const auto j = record(3, u->seq());
    ASSERT_TRUE(j);
    ASSERT_NE((*j)["result"].toInt(), 0);
    ExpectUnitIs(*u, *j);
    // The last good reading's values stay; the ones it had are the newest
    // good record's.
    std::optional<QJsonObject> good;
    for (std::uint64_t s = u->seq(); s > 0 && !good; --s) {
        const auto k = record(3, s);
        if (k && (*k)["result"].toInt() == 0) {
            good = k;
        }
    }
    ASSERT_TRUE(good);
    for (int c = 0; c < 16; ++c) {
        EXPECT_EQ(Word32(u->regs, kCounts + 2 * c), static_cast<std::uint64_t>((*good)["counts"][c].toDouble()));
    }
    EXPECT_FALSE(u->bits[kAnsweringBit]);
    const std::uint32_t age = Word32(u->regs, kAge);
    const auto asked = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < asked + 2100ms) {
        std::this_thread::sleep_for(100ms);
    }
    const auto later = client.registers(3, kAge, 2);
    ASSERT_TRUE(later);
    EXPECT_GE(Word32(*later, 0), age + 2) << "the age grows while the device is silent";
    // The others go on answering.
    const auto other = client.registers(2, kAnswering, 1);
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)[0], 1);
}

TEST_F(ModbusRunTest, HostileClientsNeitherStopThePollingNorGrowTheServer) {
    start();
    const long rssBefore = VmRssKb(reader->pid());
    ASSERT_GT(rssBefore, 0);
    // Not Modbus (protocol id 1), and a length no frame has: the
    // connection is closed.
    for (const std::vector<std::uint8_t>& bad : {std::vector<std::uint8_t>{0, 1, 0, 1, 0, 6, 2, 4, 0, 0, 0, 2},
                                                 std::vector<std::uint8_t>{0, 1, 0, 0, 0xFF, 0xFF, 2, 4, 0, 0}}) {
        RawClient c(port);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(bad));
        EXPECT_TRUE(c.closedByServer());
    }
    // A header that promises more than ever comes: no answer, and the
    // others are not held up by it.
    RawClient unfinished(port);
    ASSERT_TRUE(unfinished.send({0, 1, 0, 0, 0, 200, 2, 4, 0, 0}));
    // A client that sends and never reads.
    RawClient deaf(port);
    ASSERT_TRUE(deaf.connected());
    ::fcntl(deaf.fd(), F_SETFL, O_NONBLOCK);
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 100; ++i) {
        const auto r = RawClient::Request(static_cast<std::uint16_t>(i), 1, 4, 0, 125);
        burst.insert(burst.end(), r.begin(), r.end());
    }
    bool dropped = false;
    for (int i = 0; i < 20000 && !dropped; ++i) {
        if (::send(deaf.fd(), burst.data(), burst.size(), MSG_NOSIGNAL) < 0) {
            if (errno == EAGAIN) {
                std::this_thread::sleep_for(1ms);
            } else {
                dropped = true;
            }
        }
    }
    EXPECT_TRUE(dropped) << "a client whose replies pile up is let go";
    // A hundred idle connections, far beyond the limit.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<RawClient>(port));
    }
    // A well-behaved client still gets its answer, and the polling went on.
    const std::uint64_t seqBefore = static_cast<std::uint64_t>((*newest(2))["seq"].toDouble());
    RawClient good(port);
    ASSERT_TRUE(good.connected());
    const auto u = ReadUnit(good, 2);
    ASSERT_TRUE(u);
    const auto j = record(2, u->seq());
    ASSERT_TRUE(j);
    ExpectUnitIs(*u, *j);
    ASSERT_TRUE(record(2, seqBefore + 3)) << "the JSON keeps coming";
    const long rssAfter = VmRssKb(reader->pid());
    EXPECT_LT(rssAfter, rssBefore + 20'000) << "kB before " << rssBefore << ", after " << rssAfter;
}

TEST_F(ModbusRunTest, AnAddressTakenIsOneLineAndAUsageError) {
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
    const lornit::test::ToolRun r = lornit::test::RunTool(
        QStringLiteral(LORNIT_READ_PATH), {"--port", QString::fromStdString(host.path()), "--address", "1-3",
                                           "--interval", "200", "--modbus", QString::number(taken.serverPort())});
    EXPECT_EQ(r.exitCode, 2) << r.err.toStdString();
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("lornit-read: --modbus: 127.0.0.1:%1: ").arg(taken.serverPort())))
        << r.err.toStdString();
    EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty());
}

// The store's disk fills: the round it could not keep is never served, so
// the seq a client saw is always below the one the next run goes on from.
TEST_F(ModbusRunTest, OnlyWhatTheStoreKeptIsServed) {
    lornit::test::SmallDisk disk(4 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    const QString store = disk.path("hall.db");
    start({"--store", store});
    std::atomic<bool> watching{true};
    std::atomic<std::uint64_t> served{0};
    std::thread watcher([&] {
        RawClient c(port);
        while (watching) {
            const auto r = c.registers(1, kSeq, 4);
            if (!r) {
                break;  // the run ended
            }
            served = std::max<std::uint64_t>(served, Word64(*r, 0));
        }
    });
    ASSERT_TRUE(disk.fill());
    const lornit::test::ToolRun failed = reader->finish(60000);
    watching = false;
    watcher.join();
    disk.empty();
    EXPECT_EQ(failed.exitCode, 3) << failed.err.toStdString();
    const lornit::test::ToolRun next = lornit::test::RunTool(
        QStringLiteral(LORNIT_READ_PATH), {"--port", QString::fromStdString(host.path()), "--address", "1", "--speed",
                                           "19200", "--interval", "100", "--count", "1", "--json", "--store", store});
    ASSERT_EQ(next.exitCode, 0) << next.err.toStdString();
    const QJsonObject first = QJsonDocument::fromJson(next.out.section('\n', 0, 0).toUtf8()).object();
    const auto kept = static_cast<std::uint64_t>(first["seq"].toDouble()) - 1;
    EXPECT_GT(served.load(), 0u);
    EXPECT_LE(served.load(), kept) << "a seq was served that the store did not keep";
}
