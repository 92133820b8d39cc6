// The lornit-sim program as a user runs it: it prints its terminal, serves a
// live device (or a bus of them) there until Ctrl+C, serves the demo at the
// window's own settings, and refuses bad options.
#include "settings/port_settings.h"
#include "tests/simulator/pty_rig.h"
#include "tests/support/tool_run.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// lornit-sim as a child process with its stdout and stderr piped back.
class SimProgram {
public:
    explicit SimProgram(const std::vector<std::string>& args)
        : process_(QStringLiteral(LORNIT_SIM_PROGRAM), Arguments(args)) {
        if (!process_.started()) {
            ADD_FAILURE() << "cannot start " << LORNIT_SIM_PROGRAM << ": " << process_.errorString().toStdString();
        }
    }

    // The first line on stdout, or "" if none came in time.
    std::string firstLine(int ms = 3000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!out_.contains('\n') && std::chrono::steady_clock::now() < deadline) {
            if (!process_.waitForOutput(50) && !process_.running()) {
                out_ += process_.readOut();
                break;
            }
            out_ += process_.readOut();
        }
        const qsizetype end = out_.indexOf('\n');
        return end < 0 ? "" : out_.left(end).toStdString();
    }
    // What it wrote to stderr: all of it once it has ended (see wait()).
    std::string stderrText() {
        err_ += process_.readErr();
        return err_.toStdString();
    }
    // Exit status, or -1 if it did not end within `ms` or died of a signal.
    int wait(int ms = 3000) { return process_.waitForExit(ms) ? process_.exitCode() : -1; }
    void signal(int sig) { process_.signal(sig); }

private:
    static QStringList Arguments(const std::vector<std::string>& args) {
        QStringList list;
        for (const std::string& a : args) {
            list << QString::fromStdString(a);
        }
        return list;
    }

    lornit::test::ChildProcess process_;
    QByteArray out_;
    QByteArray err_;
};

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "lornit-sim-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::array<std::uint32_t, 16> readCounts(Tmod07& link, std::uint8_t address) {
    TReplyData buf{};
    link.ReadMemory(address, 0x0400, buf, 64);
    EXPECT_EQ(link.ErrorCode, 0);
    std::array<std::uint32_t, 16> counts{};
    for (std::size_t c = 0; c < 16; ++c) {
        std::array<std::uint8_t, 4> v = {buf[4 * c], buf[4 * c + 1], buf[4 * c + 2], buf[4 * c + 3]};
        SwapBytes32(v);
        std::memcpy(&counts[c], v.data(), 4);
    }
    return counts;
}

}  // namespace

TEST(LornitSim, ServesALiveDeviceAndStopsCleanlyOnCtrlC) {
    TempDir dir;
    const fs::path linkPath = dir.path() / "lornit.tty";
    SimProgram sim({"--address", "7", "--id", "Прибор №5", "--version", "1.0", "--baud", "19200",
                    "--link", linkPath.string()});
    const std::string path = sim.firstLine();
    ASSERT_FALSE(path.empty()) << sim.stderrText();
    EXPECT_EQ(fs::read_symlink(linkPath), fs::path(path));

    Tmod07 link;
    link.Init();
    link.SetPortMap({{1, linkPath.string()}});
    link.OpenPort(1, 19200);
    ASSERT_EQ(link.ErrorCode, 0);
    std::string id;
    link.ReadDeviceId(7, id);
    EXPECT_EQ(link.ErrorCode, 0);
    EXPECT_EQ(DecodeWin1251(id), QString::fromUtf8("Прибор №5"));

    // The live device's counts (how they grow is live_values_test's): the
    // channels that stand still hold where it started.
    const auto counts = readCounts(link, 7);
    EXPECT_EQ(counts[3], 0u);
    EXPECT_EQ(counts[8], 0u);
    EXPECT_GE(counts[12], 12345678u);
    link.ClosePort();

    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_FALSE(fs::is_symlink(linkPath)) << "the link is removed on exit";
}

TEST(LornitSim, StopsCleanlyOnSigtermAndReplacesAStaleLink) {
    TempDir dir;
    const fs::path linkPath = dir.path() / "lornit.tty";
    fs::create_symlink("/dev/lornit-gone", linkPath);
    SimProgram sim({"--link", linkPath.string(), "--no-pacing"});
    const std::string path = sim.firstLine();
    ASSERT_FALSE(path.empty()) << sim.stderrText();
    EXPECT_EQ(fs::read_symlink(linkPath), fs::path(path));
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(linkPath)));
}

// The events and the truth report through the program: counts per
// request read over the real link, a reset at the second, and what it
// counted written at exit; a report it cannot write makes the exit 1.
TEST(LornitSim, CountsPerRequestAndWritesWhatItCountedAtExit) {
    TempDir dir;
    const fs::path truth = dir.path() / "truth.json";
    SimProgram sim({"--address", "7", "--no-pacing", "--count-per-request", "--event", "7:2:reset", "--truth",
                    truth.string()});
    const std::string path = sim.firstLine();
    ASSERT_FALSE(path.empty()) << sim.stderrText();
    Tmod07 link;
    link.Init();
    link.SetPortMap({{1, path}});
    link.OpenPort(1, 9600);
    ASSERT_EQ(link.ErrorCode, 0);
    const auto first = readCounts(link, 7);
    const auto reset = readCounts(link, 7);
    const auto third = readCounts(link, 7);
    link.ClosePort();
    EXPECT_EQ(reset[0], 1u) << "from 0, then its step of 1";
    EXPECT_EQ(third[0], 2u);
    EXPECT_EQ(third[12], 2 * 900u);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0) << sim.stderrText();
    EXPECT_NE(sim.stderrText().find("; event 7:2:reset; counting per counts request;"), std::string::npos)
        << sim.stderrText();

    std::ifstream in(truth);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    EXPECT_EQ(o["address"].toInt(), 7);
    EXPECT_EQ(o["whole_replies"].toInt(), 3);
    EXPECT_EQ(o["last_counts"].toArray()[0].toInteger(), 2);
    const QJsonArray resets = o["resets"].toArray();
    ASSERT_EQ(resets.size(), 1);
    EXPECT_EQ(resets[0].toObject()["request"].toInt(), 2);
    EXPECT_EQ(resets[0].toObject()["counts"].toArray()[12].toInteger(), first[12]);
    EXPECT_EQ(o["increase"].toArray()[12].toInteger(), 2 * 900) << "from the first reply to the last, across the reset";
    EXPECT_FALSE(std::getline(in, line)) << "one device, one line";

    SimProgram nowhere({"--no-pacing", "--truth", (dir.path() / "missing" / "t.json").string()});
    ASSERT_FALSE(nowhere.firstLine().empty()) << nowhere.stderrText();
    nowhere.signal(SIGTERM);
    EXPECT_EQ(nowhere.wait(), 1);
    EXPECT_NE(nowhere.stderrText().find("cannot write the truth report"), std::string::npos) << nowhere.stderrText();
}

TEST(LornitSim, RefusesToReplaceAFileThatIsNotALink) {
    TempDir dir;
    const fs::path file = dir.path() / "precious.txt";
    std::ofstream(file) << "keep me";
    SimProgram sim({"--link", file.string()});
    EXPECT_EQ(sim.wait(), 1);
    EXPECT_NE(sim.stderrText().find("not a symbolic link"), std::string::npos);
    std::ifstream in(file);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
}

TEST(LornitSim, PathsAndValuesInItsMessagesAreEscaped) {
    TempDir dir;
    const fs::path file = dir.path() / "x\x1b]0;PWNED\a\x1b[2J";
    std::ofstream(file) << "keep me";
    SimProgram refused({"--link", file.string()});
    EXPECT_EQ(refused.wait(), 1);
    SimProgram badValue({"--address", "\x1b[2J"});
    EXPECT_EQ(badValue.wait(), 2);
    for (const std::string& err : {refused.stderrText(), badValue.stderrText()}) {
        EXPECT_NE(err.find("\\x1b"), std::string::npos) << err;
        EXPECT_EQ(err.find_first_of("\x1b\a"), std::string::npos) << err;
    }
}

// Which command lines are refused, and why, is sim_options_test's; here the
// program's side: status 2, the message and where to look on stderr, and
// --help on stdout with status 0.
TEST(LornitSim, BadOptionsExitWithStatus2AndHelpWithStatus0) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--bogus"}, {"--address", "1,100", "--id", std::string(91, 'x')}}) {
        SimProgram sim(args);
        EXPECT_EQ(sim.wait(), 2) << args[0];
        const std::string err = sim.stderrText();
        EXPECT_EQ(err.rfind("lornit-sim: ", 0), 0u) << err;
        EXPECT_NE(err.find("\nTry 'lornit-sim --help'.\n"), std::string::npos) << err;
    }
    SimProgram help({"--help"});
    EXPECT_EQ(help.firstLine(), "Usage: lornit-sim [options]");
    EXPECT_EQ(help.wait(), 0);
}

TEST(LornitSim, ServesABusWithADeviceSilencedOnRequest) {
    TempDir dir;
    const fs::path linkPath = dir.path() / "bus.tty";
    SimProgram sim({"--address", "1,5,7-9", "--silent", "8", "--id", "Прибор", "--no-pacing", "--link",
                    linkPath.string()});
    ASSERT_FALSE(sim.firstLine().empty()) << sim.stderrText();

    Tmod07 link;
    link.Init();
    link.RetryCount = 2;
    link.SetPortMap({{1, linkPath.string()}});
    link.OpenPort(1, 9600);
    ASSERT_EQ(link.ErrorCode, 0);
    for (const int a : {1, 5, 7, 9}) {
        std::string id;
        link.ReadDeviceId(static_cast<std::uint8_t>(a), id);
        EXPECT_EQ(link.ErrorCode, 0) << a;
        EXPECT_EQ(DecodeWin1251(id), QString::fromUtf8("Прибор (%1)").arg(a)) << a;
        link.ReadSoftwareVersion(static_cast<std::uint8_t>(a), id);
        EXPECT_EQ(DecodeWin1251(id), QString::fromUtf8("ПО вер. 2.07 (%1)").arg(a)) << a;
    }
    EXPECT_NE(readCounts(link, 1), readCounts(link, 5)) << "each device counts on its own";
    for (const int a : {8, 2, 0, 10}) {
        std::string id;
        link.ReadDeviceId(static_cast<std::uint8_t>(a), id);
        EXPECT_EQ(link.ErrorCode, 2) << a;
    }
    link.ClosePort();
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
}

// The demo: the simulator takes the window's address and speed from its
// settings.ini and points COM1 there at its stable link. Once it has
// stopped, a window started later finds no port, not somebody's terminal.
TEST(LornitSim, DemoServesAtTheWindowsSettingsAndLeavesNoPortBehind) {
    TempDir dir;
    const fs::path ini = dir.path() / "settings.ini";
    const fs::path linkPath = dir.path() / "lornit-sim.tty";
    std::ofstream(ini, std::ios::binary) << "[Global]\r\nComPort=1\r\nSpeed=1\r\nBusAddr=5\r\n"
                                            "[Ports]\r\nCOM1=/dev/pts/4\r\n";
    SimProgram sim({"--settings", ini.string(), "--map", "COM1", "--link", linkPath.string()});
    const std::string pts = sim.firstLine();
    ASSERT_FALSE(pts.empty()) << sim.stderrText();

    const TIniFile settings(QString::fromStdString(ini.string()));
    const TPortMap ports = ReadPortMap(settings);
    ASSERT_EQ(ports, (TPortMap{{1, linkPath.string()}})) << "the stable link, not " << pts;
    EXPECT_EQ(settings.ReadInteger("Global", "BusAddr", -1), 5) << "the rest of the file is kept";

    // What the window does: the port map from settings.ini, 19200 baud.
    Tmod07 link;
    link.Init();
    link.SetPortMap(ports);
    link.OpenPort(1, 19200);
    ASSERT_EQ(link.ErrorCode, 0);
    std::string id;
    link.ReadDeviceId(5, id);
    EXPECT_EQ(link.ErrorCode, 0);
    EXPECT_EQ(DecodeWin1251(id), QString::fromUtf8("ЛОРНИТ-16 зав. № 0042"));
    link.ClosePort();

    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(linkPath))) << "the mapped path went with the simulator";
    Tmod07 later;
    later.Init();
    later.SetPortMap(ReadPortMap(settings));
    later.OpenPort(1, 19200);
    EXPECT_EQ(later.ErrorCode, 100);
}

TEST(LornitSim, DemoSettingsWithoutASpeedPaceAt9600AndSaySo) {
    TempDir dir;
    const fs::path ini = dir.path() / "settings.ini";
    std::ofstream(ini) << "[Global]\nSpeed=7\nBusAddr=1000000000\n";
    SimProgram sim({"--settings", ini.string()});
    ASSERT_FALSE(sim.firstLine().empty());
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
    const std::string err = sim.stderrText();
    EXPECT_NE(err.find("pacing at 9600 baud"), std::string::npos) << err;
    EXPECT_NE(err.find("device at bus address 128 "), std::string::npos) << err;
}

TEST(LornitSim, ARefusedSettingsFileStopsTheDemoBeforeItServes) {
    TempDir dir;
    const fs::path ini = dir.path() / "settings.ini";
    const fs::path linkPath = dir.path() / "lornit-sim.tty";
    std::ofstream(ini, std::ios::binary) << "[Global]\nBusAddr=5\n\x01 damaged\n";
    SimProgram sim({"--settings", ini.string(), "--map", "COM1", "--link", linkPath.string()});
    EXPECT_EQ(sim.wait(), 1);
    EXPECT_NE(sim.stderrText().find("Unable to write to"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::symlink_status(linkPath))) << "no link left for a window to follow";
}

#ifdef LORNIT_READ_PROGRAM

namespace {

using lornit::test::ToolRun;

ToolRun runLornitRead(const QStringList& args) {
    lornit::test::ToolRunOptions options;
    options.timeoutMs = 60000;
    return lornit::test::RunTool(QStringLiteral(LORNIT_READ_PROGRAM), args, options);
}

// Channels 4 and 9 of lornit-sim's devices never count: they hold the
// device's offset, 1000003 times its place in --address.
bool countsOfDevice(const QJsonValue& counts, int place) {
    const double offset = 1'000'003.0 * place;
    return counts.isArray() && counts.toArray().size() == 16 && counts.toArray()[3].toDouble() == offset &&
           counts.toArray()[8].toDouble() == offset;
}

}  // namespace

// lornit-read against lornit-sim whose device answers every request 300 ms
// late (the per-byte budget is 252 ms, so a reply is late, and 200 ms of
// scheduling delay on a loaded machine still leave it inside the two budgets
// the link waits it out). The read may fail, but whatever it
// reports is the device's own: not status 0 with the identification empty,
// the version holding the identification text and the counts the bytes of
// the version text.
TEST(LornitSimLate, ASingleReadOfALateDeviceReportsNoOtherRequestsData) {
    SimProgram sim({"--latency", "300"});
    const std::string path = sim.firstLine();
    ASSERT_FALSE(path.empty()) << sim.stderrText();
    const ToolRun r = runLornitRead({"-p", QString::fromStdString(path), "-a", "1", "--reply-timeout", "200", "--json"});
    ASSERT_NE(r.exitCode, -1) << r.err.toStdString();
    if (r.exitCode == 0) {
        const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
        const QString id = o["id"].toString();
        const QString version = o["version"].toString();
        EXPECT_TRUE(id.isEmpty() || id == QString::fromUtf8("ЛОРНИТ-16 зав. № 0042")) << r.out.toStdString();
        EXPECT_TRUE(version.isEmpty() || version == QString::fromUtf8("ПО вер. 2.07")) << r.out.toStdString();
        EXPECT_TRUE(countsOfDevice(o["counts"], 0)) << r.out.toStdString();
    } else {
        EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    }
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
}

// A bus polled with one attempt and a 200 ms reply timeout (252 ms per
// byte), every device 300 ms late (room for 200 ms of scheduling delay, as
// above): no reading shifted by one request (address 2 with address 1's
// counts, result 0).
TEST(LornitSimLate, ABusOfLateDevicesReportsNoDeviceWithAnothersCounts) {
    SimProgram sim({"--address", "1,2,3", "--latency", "300"});
    const std::string path = sim.firstLine();
    ASSERT_FALSE(path.empty()) << sim.stderrText();
    const ToolRun r = runLornitRead({"-p", QString::fromStdString(path), "-a", "1,2,3", "--attempts", "1",
                                     "--reply-timeout", "200", "--interval", "100", "--count", "2", "--json"});
    ASSERT_NE(r.exitCode, -1) << r.err.toStdString();
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 6) << r.out.toStdString() << r.err.toStdString();
    for (const QString& line : lines) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        if (o["result"].toInt() == 0) {
            EXPECT_TRUE(countsOfDevice(o["counts"], o["address"].toInt() - 1)) << line.toStdString();
        }
    }
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
}

#endif  // LORNIT_READ_PROGRAM
