// lornit-read: the window's readings from the command line, for scripts,
// remote sessions and long logs. It drives the same device link as the
// window and makes the same requests.
#include "Umod07.h"
#include "port_settings.h"
#include "qt_serial_line.h"
#include "tracing_line.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSerialPortInfo>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#ifdef _WIN32
#include <io.h>
// The scan uses this terminal check to decide whether to draw a progress line; the Windows runtime
// spells both functions with a leading underscore.
#define LORNIT_ISATTY _isatty
#define LORNIT_FILENO _fileno
#else
#include <unistd.h>
#define LORNIT_ISATTY isatty
#define LORNIT_FILENO fileno
#endif

namespace {

// onSignal sets this on SIGINT or SIGTERM, and nothing else writes it. A volatile sig_atomic_t is
// the type a handler may write. Polling and scanning test it between requests, so a stop takes
// effect after the request in flight ends.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// Exit statuses: 0 when the chosen mode finished, 1 when the port or the device failed, 2 for a
// command line that cannot be used (main's usage helper returns it).
constexpr int kExitOk = 0;
constexpr int kExitDevice = 1;
constexpr int kExitUsage = 2;

// Settings taken from the command line. An optional stays empty when its option was not given.
// That is how main tells polling from a single read, and how Reader leaves the link's own retry
// count and reply timeout in place.
struct Options {
    QString port;
    std::int32_t speed = 9600;
    // Checked to lie from 0 to 128 in main before the narrowing cast.
    std::uint8_t address = 0;
    bool json = false;
    bool trace = false;
    bool scan = false;
    bool listPorts = false;
    std::optional<long> intervalMs;
    std::optional<long> count;
    std::optional<unsigned> attempts;
    std::optional<unsigned> replyTimeout;
    QString settings;
};

// One reading, as the window shows it.
struct Reading {
    std::string id;
    std::string version;
    // Channel totals, index 0 holding channel 1.
    std::array<std::uint32_t, 16> counts{};
    std::array<bool, 16> breaks{};
    std::array<bool, 16> shorts{};
    std::array<bool, 4> limits{};
    // Each flag is set as that stage of readData succeeds, and csvRow writes empty cells for any
    // stage left false. So a cycle whose register read failed still logs its 16 counts, followed
    // by 36 empty cells.
    bool countsRead = false;
    bool statusRead = false;
    bool limitsRead = false;
};

// The string_view is built from c_str(), so it stops at the first zero byte; anything after it is
// dropped before DecodeWin1251.
QString deviceText(const std::string& bytes) {
    // As the window shows it: up to the first 0 character.
    return DecodeWin1251(std::string_view(bytes.c_str()));
}

// Writes the UTF-8 bytes and flushes after every call. Each CSV row or progress update therefore
// reaches a pipe or log at once, not when the buffer fills.
void print(const QString& s, std::FILE* f = stdout) {
    const QByteArray utf8 = s.toUtf8();
    std::fwrite(utf8.constData(), 1, static_cast<std::size_t>(utf8.size()), f);
    std::fflush(f);
}

class Reader {
public:
    // Builds the serial line and, with --trace, wraps it in a TracingLine that writes to stderr.
    // The wrapper's raw pointer is kept in tracer_ before ownership moves into the link, which
    // holds it for the Reader's life. Retry count and reply timeout are overwritten only after
    // Init, so options that were not given keep the values the link has after Init.
    explicit Reader(const Options& o) : options_(o) {
        std::unique_ptr<lornit::SerialLine> line = std::make_unique<lornit::QtSerialLine>();
        if (o.trace) {
            auto tracing = std::make_unique<lornit::cli::TracingLine>(std::move(line), stderr);
            tracer_ = tracing.get();
            line = std::move(tracing);
        }
        link_ = std::make_unique<Tmod07>(std::move(line));
        link_->Init();
        if (o.attempts) {
            link_->RetryCount = *o.attempts;
        }
        if (o.replyTimeout) {
            link_->ReplyTimeout = *o.replyTimeout;
        }
    }

    Tmod07& link() { return *link_; }

    // Resolves the port argument; false with a message when it cannot be.
    bool preparePort(QString& error) {
        // Matches COM followed by one to three digits, in any case: COM7 and com7 match, while
        // COM1234 does not and is used as a path.
        static const QRegularExpression comName(QStringLiteral("^COM([0-9]{1,3})$"),
                                                QRegularExpression::CaseInsensitiveOption);
        const auto m = comName.match(options_.port);
        if (m.hasMatch()) {
            const int n = m.captured(1).toInt();
            // The pattern also admits COM0 and COM999, but only 1 to 255 fit number_, a uint8.
            if (n < 1 || n > 255) {
                error = QStringLiteral("no such port: %1").arg(options_.port);
                return false;
            }
            // Without --settings, the file beside the executable is read.
            const QString settings = options_.settings.isEmpty()
                                         ? QCoreApplication::applicationDirPath() + QStringLiteral("/settings.ini")
                                         : options_.settings;
            const TIniFile file(settings);
            // A file asked for by name must be one: defaults in place of a
            // pipe or a device would map the port wrongly without a word.
            if (!options_.settings.isEmpty() && file.State() == IniFileState::Damaged) {
                error = QStringLiteral("cannot use %1 as settings: not a readable regular file of at most %2 bytes")
                            .arg(settings)
                            .arg(kMaxIniFileSize);
                return false;
            }
            // The COM number becomes the key into the map read from the file, and OpenPort later
            // resolves that key to a device name.
            link_->SetPortMap(ReadPortMap(file));
            number_ = static_cast<std::uint8_t>(n);
        } else {
            // A path is used as given: it is mapped to number 1 and number_ points there.
            // /dev/ttyUSB0 thus opens through the same port-map lookup as COMn.
            link_->SetPortMap({{1, options_.port.toStdString()}});
            number_ = 1;
        }
        return true;
    }

    // Success is judged only by the link's ErrorCode after OpenPort.
    bool open() {
        link_->OpenPort(number_, options_.speed);
        return link_->ErrorCode == kErrOk;
    }
    void close() { link_->ClosePort(); }
    // The name number_ resolves to, used in messages and in the JSON output.
    std::string portName() const { return link_->ResolvePortName(number_); }

    // Reads the identification, or the software version when version is true, into text. begin/end
    // bracket the request so a trace names it. The outcome is left in link_->ErrorCode.
    void readText(bool version, std::string& text) {
        begin(version ? "ReadSoftwareVersion" : "ReadDeviceId");
        if (version) {
            link_->ReadSoftwareVersion(options_.address, text);
        } else {
            link_->ReadDeviceId(options_.address, text);
        }
        end();
    }

    // The data requests of one cycle, in the window's order; the 0x0600 byte
    // only when polling. Returns the code of the request that ended it.
    std::int32_t readData(Reading& r, bool withByte0600) {
        TReplyData buffer{};
        // 64 bytes from 0x0400: four per channel for 16 channels.
        memory(0x0400, buffer, 64);
        if (link_->ErrorCode != kErrOk) {
            return link_->ErrorCode;
        }
        // Each four-byte group goes through SwapBytes32 and is then copied as a host uint32.
        // Channel c takes bytes 4c to 4c+3, so channel 3 (c = 2) comes from bytes 8 to 11.
        for (std::size_t c = 0; c < 16; ++c) {
            std::array<std::uint8_t, 4> v{buffer[4 * c], buffer[4 * c + 1], buffer[4 * c + 2], buffer[4 * c + 3]};
            SwapBytes32(v);
            std::uint32_t host = 0;
            std::memcpy(&host, v.data(), 4);
            r.counts[c] = host;
        }
        r.countsRead = true;

        // Only the first 16 bytes are cleared, because the following reads fill at most four.
        std::fill_n(buffer.begin(), 16, std::uint8_t{0});
        // Polling asks for this byte in every cycle; its reply goes to scratch and is not used.
        if (withByte0600) {
            TReplyData scratch{};
            memory(0x0600, scratch, 1);
        }
        begin("ReadRegisters 0x22 x4");
        // Four register bytes: bytes 0 and 1 carry the break bits for channels 1–8 and 9–16, bytes
        // 2 and 3 the short-circuit bits in the same layout.
        link_->ReadRegisters(options_.address, 0x22, buffer, 4);
        end();
        if (link_->ErrorCode != kErrOk) {
            return link_->ErrorCode;
        }
        // Bit k of a byte is channel k+1 of its group. buffer[0] = 0x05 marks breaks on channels 1
        // and 3, and buffer[1] = 0x80 marks one on channel 16.
        for (int k = 0; k < 8; ++k) {
            const auto mask = static_cast<std::uint8_t>(1u << k);
            r.breaks[static_cast<std::size_t>(k)] = (buffer[0] & mask) != 0;
            r.breaks[static_cast<std::size_t>(k + 8)] = (buffer[1] & mask) != 0;
            r.shorts[static_cast<std::size_t>(k)] = (buffer[2] & mask) != 0;
            r.shorts[static_cast<std::size_t>(k + 8)] = (buffer[3] & mask) != 0;
        }
        r.statusRead = true;

        std::fill_n(buffer.begin(), 16, std::uint8_t{0});
        // One byte per limit switch; any non-zero value counts as on.
        memory(0x0500, buffer, 4);
        if (link_->ErrorCode != kErrOk) {
            return link_->ErrorCode;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            r.limits[i] = buffer[i] != 0;
        }
        r.limitsRead = true;
        return kErrOk;
    }

private:
    // The trace label gives the start address in four hex digits and the count in decimal, for
    // example ReadMemory 0x0400 x64.
    void memory(std::uint16_t start, TReplyData& dest, std::uint8_t count) {
        begin(QStringLiteral("ReadMemory 0x%1 x%2").arg(start, 4, 16, QLatin1Char('0')).arg(count).toStdString());
        link_->ReadMemory(options_.address, start, dest, count);
        end();
    }
    // With tracing on, announces a request by its label plus @address and the number of attempts
    // it may take. A RetryCount of 0 is reported as one attempt. Without tracing it does nothing.
    void begin(const std::string& what) {
        if (tracer_ != nullptr) {
            tracer_->beginRequest(what + " @" + std::to_string(options_.address),
                                  std::max<std::uint32_t>(link_->RetryCount, 1));
        }
    }
    // Closes the traced request with the link's error code, so it must run right after the request
    // it belongs to.
    void end() {
        if (tracer_ != nullptr) {
            tracer_->endRequest(link_->ErrorCode);
        }
    }

    const Options& options_;
    std::unique_ptr<Tmod07> link_;
    // Borrowed pointer to the TracingLine owned inside link_; null unless --trace.
    lornit::cli::TracingLine* tracer_ = nullptr;
    // Key into the link's port map, set by preparePort and 0 until then.
    std::uint8_t number_ = 0;
};

// Builds the stderr message with the link's meaning text and the numeric code, ending in a
// newline.
QString failure(const QString& what, std::int32_t code) {
    return QStringLiteral("lornit-read: %1: %2 (code %3)\n").arg(what, QString::fromLatin1(ErrorCodeMeaning(code))).arg(code);
}

QJsonArray boolArray(const bool* b, std::size_t n) {
    QJsonArray a;
    for (std::size_t i = 0; i < n; ++i) {
        a.append(b[i]);
    }
    return a;
}

// Opens the port, reads the identification, the version and the data in that order, and closes the
// port before any output. Success rests on readData's code alone. Exits 1 when the port does not
// open or the data read fails.
int singleRead(const Options& o, Reader& reader) {
    if (!reader.open()) {
        print(failure(QStringLiteral("cannot open ") + QString::fromStdString(reader.portName()),
                      reader.link().ErrorCode),
              stderr);
        return kExitDevice;
    }
    Reading r;
    reader.readText(false, r.id);
    reader.readText(true, r.version);
    const std::int32_t code = reader.readData(r, false);
    reader.close();
    if (code != kErrOk) {
        print(failure(QStringLiteral("cannot read the device at address %1").arg(o.address), code), stderr);
        return kExitDevice;
    }

    if (o.json) {
        QJsonObject obj;
        obj[QStringLiteral("port")] = QString::fromStdString(reader.portName());
        obj[QStringLiteral("speed")] = o.speed;
        obj[QStringLiteral("address")] = o.address;
        obj[QStringLiteral("id")] = deviceText(r.id);
        obj[QStringLiteral("version")] = deviceText(r.version);
        QJsonArray counts;
        for (const std::uint32_t c : r.counts) {
            // Counts go in as qint64 so that totals above the int range keep their full value.
            counts.append(static_cast<qint64>(c));
        }
        obj[QStringLiteral("counts")] = counts;
        obj[QStringLiteral("break")] = boolArray(r.breaks.data(), 16);
        obj[QStringLiteral("short_circuit")] = boolArray(r.shorts.data(), 16);
        obj[QStringLiteral("limit_switches")] = boolArray(r.limits.data(), 4);
        print(QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Indented)));
        return kExitOk;
    }

    QString out;
    out += QStringLiteral("Port:      %1, %2 baud, address %3\n")
               .arg(QString::fromStdString(reader.portName()))
               .arg(o.speed)
               .arg(o.address);
    out += QStringLiteral("Device:    %1\n").arg(deviceText(r.id));
    out += QStringLiteral("Software:  %1\n\n").arg(deviceText(r.version));
    out += QStringLiteral("Channel       Count  Break  Short\n");
    // Right-aligned under the header: channel in 7 columns, count in 10, each flag in 5.
    for (std::size_t c = 0; c < 16; ++c) {
        out += QStringLiteral("%1  %2  %3  %4\n")
                   .arg(c + 1, 7)
                   .arg(r.counts[c], 10)
                   .arg(r.breaks[c] ? QStringLiteral("YES") : QStringLiteral("-"), 5)
                   .arg(r.shorts[c] ? QStringLiteral("YES") : QStringLiteral("-"), 5);
    }
    out += QStringLiteral("\nLimit switches:");
    for (std::size_t i = 0; i < 4; ++i) {
        out += QStringLiteral("  #%1 %2").arg(i + 1).arg(r.limits[i] ? QStringLiteral("ON") : QStringLiteral("off"));
    }
    out += QLatin1Char('\n');
    print(out);
    return kExitOk;
}

// Two leading columns, then 16 counts, 16 breaks, 16 shorts and 4 limits: 54 columns, the same
// count csvRow writes.
QString csvHeader() {
    QStringList cols{QStringLiteral("timestamp"), QStringLiteral("result")};
    for (int c = 1; c <= 16; ++c) {
        cols << QStringLiteral("count_%1").arg(c);
    }
    for (int c = 1; c <= 16; ++c) {
        cols << QStringLiteral("break_%1").arg(c);
    }
    for (int c = 1; c <= 16; ++c) {
        cols << QStringLiteral("short_%1").arg(c);
    }
    for (int i = 1; i <= 4; ++i) {
        cols << QStringLiteral("limit_%1").arg(i);
    }
    return cols.join(QLatin1Char(',')) + QLatin1Char('\n');
}

// code is the link's error code, kErrOk on success. Flags are written as 1 or 0.
QString csvRow(const std::string& stamp, std::int32_t code, const Reading& r) {
    QStringList cols{QString::fromStdString(stamp), QString::number(code)};
    for (std::size_t c = 0; c < 16; ++c) {
        cols << (r.countsRead ? QString::number(r.counts[c]) : QString());
    }
    for (std::size_t c = 0; c < 16; ++c) {
        cols << (r.statusRead ? QString::number(r.breaks[c] ? 1 : 0) : QString());
    }
    for (std::size_t c = 0; c < 16; ++c) {
        cols << (r.statusRead ? QString::number(r.shorts[c] ? 1 : 0) : QString());
    }
    for (std::size_t i = 0; i < 4; ++i) {
        cols << (r.limitsRead ? QString::number(r.limits[i] ? 1 : 0) : QString());
    }
    return cols.join(QLatin1Char(',')) + QLatin1Char('\n');
}

// Each cycle opens the port, reads, closes it and writes one CSV row. The loop ends on a signal or
// after --count cycles. A run with device errors still exits 0, and the failure counts by code go
// to stderr so stdout holds only CSV.
int poll(const Options& o, Reader& reader) {
    using Clock = std::chrono::steady_clock;
    // intervalMs is always set here, since main calls poll only when --interval was given.
    const auto interval = std::chrono::milliseconds(*o.intervalMs);
    long cycles = 0;
    long ok = 0;
    std::map<std::int32_t, long> failures;

    print(csvHeader());
    auto nextStart = Clock::now();
    while (!g_stop && (!o.count || cycles < *o.count)) {
        // Wait for the cycle's slot; a cycle that overran starts the next one
        // at once, but missed slots are not made up.
        while (!g_stop && Clock::now() < nextStart) {
            // Sleeps in steps of at most 50 ms so a signal ends the wait promptly.
            std::this_thread::sleep_for(std::min<Clock::duration>(nextStart - Clock::now(), std::chrono::milliseconds(50)));
        }
        if (g_stop) {
            break;
        }
        const auto started = Clock::now();
        // The stamp is taken before the port opens, so it marks the start of the cycle.
        const std::string stamp = lornit::cli::isoTimestamp();
        Reading r;
        std::int32_t code = kErrOk;
        if (reader.open()) {
            code = reader.readData(r, true);
            reader.close();
        } else {
            // When the port does not open, the row carries the open error code and empty data
            // cells.
            code = reader.link().ErrorCode;
        }
        print(csvRow(stamp, code, r));
        ++cycles;
        if (code == kErrOk) {
            ++ok;
        } else {
            ++failures[code];
        }
        // With a 1000 ms interval, a 300 ms cycle starts the next one at started + 1000. A 2500 ms
        // cycle leaves that slot in the past, so the max picks now and the next cycle starts at
        // once.
        nextStart = std::max(started + interval, Clock::now());
    }

    QString summary = QStringLiteral("cycles: %1, succeeded: %2, failed: %3").arg(cycles).arg(ok).arg(cycles - ok);
    // std::map yields one clause per distinct code, in ascending order of code.
    for (const auto& [code, n] : failures) {
        summary += QStringLiteral("; code %1 (%2): %3").arg(code).arg(QString::fromLatin1(ErrorCodeMeaning(code))).arg(n);
    }
    print(summary + QLatin1Char('\n'), stderr);
    return kExitOk;
}

// Asks each address from 0 to 128, 129 requests in all, for its identification over one open port.
// An address counts as found when its request ends with kErrOk. A scan stopped by a signal still
// prints what it found but exits 1.
int scan(const Options& o, Reader& reader) {
    if (!reader.open()) {
        print(failure(QStringLiteral("cannot open ") + QString::fromStdString(reader.portName()),
                      reader.link().ErrorCode),
              stderr);
        return kExitDevice;
    }
    // The progress line is drawn only when stderr is a terminal, so logs and pipes get no
    // carriage-return lines.
    const bool progress = LORNIT_ISATTY(LORNIT_FILENO(stderr)) != 0;
    QJsonArray found;
    QString table;
    for (int a = 0; a <= 128 && !g_stop; ++a) {
        if (progress) {
            // \r returns to the start of the line, so each update overwrites the last.
            print(QStringLiteral("\rscanning address %1 of 128, %2 found").arg(a, 3).arg(found.size()), stderr);
        }
        std::string id;
        reader.link().ReadDeviceId(static_cast<std::uint8_t>(a), id);
        if (reader.link().ErrorCode == kErrOk) {
            QJsonObject entry;
            entry[QStringLiteral("address")] = a;
            entry[QStringLiteral("id")] = deviceText(id);
            found.append(entry);
            table += QStringLiteral("%1  %2\n").arg(a, 7).arg(deviceText(id));
        }
    }
    reader.close();
    if (progress) {
        // Clears the progress line: \r goes back to column 0, then ESC [K erases to the end of the
        // line.
        print(QStringLiteral("\r\033[K"), stderr);
    }
    if (o.json) {
        print(QString::fromUtf8(QJsonDocument(found).toJson(QJsonDocument::Indented)));
    } else if (found.isEmpty()) {
        print(QStringLiteral("no device answered\n"));
    } else {
        print(QStringLiteral("Address  Identification\n") + table);
    }
    return g_stop ? kExitDevice : kExitOk;
}

// Needs no port. JSON lists every port with all four fields, empty ones included. Text shows the
// system path, then the description and the manufacturer only when they are present.
int listPorts(const Options& o) {
    const auto ports = QSerialPortInfo::availablePorts();
    if (o.json) {
        QJsonArray a;
        for (const QSerialPortInfo& p : ports) {
            QJsonObject e;
            e[QStringLiteral("name")] = p.portName();
            e[QStringLiteral("path")] = p.systemLocation();
            e[QStringLiteral("description")] = p.description();
            e[QStringLiteral("manufacturer")] = p.manufacturer();
            a.append(e);
        }
        print(QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Indented)));
        return kExitOk;
    }
    if (ports.isEmpty()) {
        print(QStringLiteral("no serial ports found\n"));
    }
    for (const QSerialPortInfo& p : ports) {
        QString line = p.systemLocation();
        if (!p.description().isEmpty()) {
            line += QStringLiteral("  ") + p.description();
        }
        if (!p.manufacturer().isEmpty()) {
            line += QStringLiteral(" (") + p.manufacturer() + QLatin1Char(')');
        }
        print(line + QLatin1Char('\n'));
    }
    return kExitOk;
}

// When name was given, reads it as a long and checks lo <= value <= hi before casting to T; an
// option not given leaves out alone and succeeds. For example, --attempts 7 against 1 to 5 fails
// with the range message, and --attempts x fails the conversion with the same message.
template <typename T>
bool number(const QCommandLineParser& p, const QString& name, long lo, long hi, std::optional<T>& out,
            QString& error) {
    if (!p.isSet(name)) {
        return true;
    }
    bool ok = false;
    const long v = p.value(name).toLong(&ok);
    if (!ok || v < lo || v > hi) {
        error = QStringLiteral("--%1 must be a whole number from %2 to %3").arg(name).arg(lo).arg(hi);
        return false;
    }
    out = static_cast<T>(v);
    return true;
}

}  // namespace

// Parses and checks every option before any port is touched, then runs exactly one mode: port
// list, scan, polling or a single read.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lornit-read"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.3"));

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Reads a LORNIT 16-channel integrator device over a serial line.\n"
        "Modes: a single read (default), polling (--interval), --scan, --list-ports."));
    p.addOptions({
        {{QStringLiteral("p"), QStringLiteral("port")},
         QStringLiteral("Serial port: a device path (/dev/ttyUSB0) or COMn, resolved as the window does."),
         QStringLiteral("port")},
        {{QStringLiteral("s"), QStringLiteral("speed")}, QStringLiteral("Line speed: 9600 (default) or 19200."),
         QStringLiteral("baud")},
        {{QStringLiteral("a"), QStringLiteral("address")}, QStringLiteral("Bus address, 0 to 128 (default 0)."),
         QStringLiteral("n")},
        {QStringLiteral("json"), QStringLiteral("Print the reading (or scan, or port list) as JSON.")},
        {QStringLiteral("interval"),
         QStringLiteral("Poll every MS milliseconds; one CSV row per cycle on stdout."), QStringLiteral("ms")},
        {QStringLiteral("count"), QStringLiteral("With --interval: stop after N cycles."), QStringLiteral("n")},
        {QStringLiteral("trace"), QStringLiteral("Write every frame sent and received, with timestamps, to stderr.")},
        {QStringLiteral("scan"), QStringLiteral("Ask every address 0 to 128 for its identification.")},
        {QStringLiteral("attempts"), QStringLiteral("Attempts per request, 1 to 5 (default 5)."),
         QStringLiteral("n")},
        {QStringLiteral("reply-timeout"),
         QStringLiteral("Reply timeout in ms, 0 to 80 (default 80; the per-byte budget is (ms/10+1)*12 ms)."),
         QStringLiteral("ms")},
        {QStringLiteral("settings"),
         QStringLiteral("settings.ini whose [Ports] section maps COMn (default: beside this program)."),
         QStringLiteral("file")},
        {QStringLiteral("list-ports"), QStringLiteral("List the serial ports of this machine.")},
    });
    p.addHelpOption();
    p.addVersionOption();

    // Prints the message and the full help to stderr, and yields exit 2.
    auto usage = [&](const QString& message) {
        print(QStringLiteral("lornit-read: %1\n\n").arg(message), stderr);
        print(p.helpText(), stderr);
        return kExitUsage;
    };

    if (!p.parse(QCoreApplication::arguments())) {
        return usage(p.errorText());
    }
    if (p.isSet(QStringLiteral("help"))) {
        print(p.helpText());
        return kExitOk;
    }
    if (p.isSet(QStringLiteral("version"))) {
        print(QStringLiteral("lornit-read 1.3\n"));
        return kExitOk;
    }
    // Positional arguments are refused, naming the first one.
    if (!p.positionalArguments().isEmpty()) {
        return usage(QStringLiteral("unexpected argument: %1").arg(p.positionalArguments().first()));
    }

    Options o;
    QString error;
    o.json = p.isSet(QStringLiteral("json"));
    o.trace = p.isSet(QStringLiteral("trace"));
    o.scan = p.isSet(QStringLiteral("scan"));
    o.listPorts = p.isSet(QStringLiteral("list-ports"));
    o.port = p.value(QStringLiteral("port"));
    o.settings = p.value(QStringLiteral("settings"));

    // Speed is first parsed against a wide range and then narrowed to the two supported values
    // below. A speed or address that was not given falls back to 9600 and 0.
    std::optional<long> speed, address;
    if (!number(p, QStringLiteral("speed"), 0, 1'000'000, speed, error) ||
        !number(p, QStringLiteral("address"), 0, 128, address, error) ||
        !number(p, QStringLiteral("interval"), 1, 86'400'000, o.intervalMs, error) ||
        !number(p, QStringLiteral("count"), 1, 1'000'000'000, o.count, error) ||
        !number(p, QStringLiteral("attempts"), 1, 5, o.attempts, error) ||
        !number(p, QStringLiteral("reply-timeout"), 0, 80, o.replyTimeout, error)) {
        return usage(error);
    }
    if (speed && *speed != 9600 && *speed != 19200) {
        return usage(QStringLiteral("--speed must be 9600 or 19200"));
    }
    o.speed = speed ? static_cast<std::int32_t>(*speed) : 9600;
    o.address = address ? static_cast<std::uint8_t>(*address) : 0;

    // At most one of the three mode options may be given; none means a single read.
    const int modes = (o.scan ? 1 : 0) + (o.listPorts ? 1 : 0) + (o.intervalMs ? 1 : 0);
    if (modes > 1) {
        return usage(QStringLiteral("--scan, --list-ports and --interval exclude each other"));
    }
    if (o.count && !o.intervalMs) {
        return usage(QStringLiteral("--count needs --interval"));
    }
    // Listing ports comes before the --port check because it opens no port.
    if (o.listPorts) {
        return listPorts(o);
    }
    if (o.port.isEmpty()) {
        return usage(QStringLiteral("--port is missing"));
    }
    if (o.intervalMs && o.json) {
        return usage(QStringLiteral("polling writes CSV; --json is for single reads, scans and port lists"));
    }

    // From here on, SIGINT and SIGTERM only set g_stop. Scan and poll check it and finish, closing
    // the port; a single read runs to its end.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    Reader reader(o);
    // A bad COM number or an unusable --settings file is reported as a usage error.
    if (!reader.preparePort(error)) {
        return usage(error);
    }
    if (o.scan) {
        return scan(o, reader);
    }
    if (o.intervalMs) {
        return poll(o, reader);
    }
    return singleRead(o, reader);
}
