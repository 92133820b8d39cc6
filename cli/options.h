// lornit-read's command line: what the user asked for, or why it cannot be
// done. Parsing has no side effects, so it is tested in-process.
#pragma once

#include "cli/bus_options.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace lornit::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitDevice = 1;
inline constexpr int kExitUsage = 2;

struct Options {
    QString port;  // a device path, or COMn resolved as the window does
    std::int32_t speed = 9600;
    std::uint8_t address = 0;
    bool json = false;
    bool trace = false;
    bool scan = false;
    bool listPorts = false;
    std::optional<long> intervalMs;
    std::optional<long> count;
    std::optional<unsigned> attempts;
    std::optional<unsigned> replyTimeoutMs;
    QString settings;  // settings.ini holding [Ports]; empty: beside the program
    QString store;     // --store: the totals' database; empty: none
    QString report;    // --report day|hour|shift; empty: no report
    QString from;      // --from, --to: local date or date and time, as given
    QString to;
    QString shifts;    // --shifts: shift starts, "06:00,14:00,22:00"
    std::optional<long> keepDays;  // --keep-days: quarter-hour totals kept; none: the store's default
    QString channels;  // --channels: the channel map's file; empty: none
    BusOptions bus;    // a whole bus, rates, events, MQTT
};

struct ParsedCommand {
    enum class Action { Run, Help, Version, Usage };
    Action action = Action::Usage;
    Options options;
    QString error;     // with Usage: what is wrong
    QString helpText;  // with Help: the full option list and the exit codes
};

// `arguments` includes the program name first, as QCoreApplication gives it.
ParsedCommand ParseCommandLine(const QStringList& arguments);

// What a usage error prints on stderr: the error on one line (escaped, as
// it may hold what was typed) and where to find the options; never the
// whole help, which would scroll the error out of sight.
QString UsageMessage(const QString& error);

}  // namespace lornit::cli
