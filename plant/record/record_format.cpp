/*
 * Writes a ReadingRecord, and a LampEvent, in each output form: a JSON line (RecordJson,
 * EventJson), a CSV header and row (CsvHeader, CsvRow) and a text table (TextReport). All of them
 * read the same record fields. Decimals go through JsonLine::Decimal in JSON and CSV alike, so
 * neither depends on the locale. Channel-map values are written as JSON objects when any channel
 * is mapped, and as CSV columns when the caller passes `channels`. CsvHeader and CsvRow must get
 * the same `channels` flag, or the rows no longer line up with the header.
 */
#include "plant/record/record_format.h"

#include "plant/record/json_line.h"

#include "device_link/printable.h"

#include <QDateTime>

#include <algorithm>

namespace lornit::plant {

namespace {

template <std::size_t N>
std::string FlagsJson(const std::array<bool, N>& flags, bool read) {
    if (!read) {
        return "null";
    }
    std::string a = "[";
    for (std::size_t i = 0; i < N; ++i) {
        a += i ? "," : "";
        a += flags[i] ? "true" : "false";
    }
    return a + "]";
}

// Channel numbers are 1-based and ascending; an empty list joins to "", giving "[]" in JSON and an
// empty CSV cell.
std::vector<int> ChannelsWith(const ReadingRecord& r, CounterStep step) {
    std::vector<int> channels;
    for (std::size_t c = 0; c < kChannels; ++c) {
        if (r.steps[c] == step) {
            channels.push_back(static_cast<int>(c) + 1);
        }
    }
    return channels;
}

std::string Join(const std::vector<int>& values, char separator) {
    std::string out;
    for (const int v : values) {
        if (!out.empty()) {
            out += separator;
        }
        out += std::to_string(v);
    }
    return out;
}

// A good reading has no error text: null in JSON, an empty CSV cell.
std::optional<QString> ErrorText(const ReadingRecord& r) {
    if (r.good()) {
        return std::nullopt;
    }
    return QString::fromLatin1(ErrorCodeMeaning(r.reading.result));
}

QString YesOrDash(bool on) { return on ? QStringLiteral("YES") : QStringLiteral("-"); }

}  // namespace

// None gives an empty cell. A cell is quoted only when it holds a comma or a double quote, and
// quotes inside are doubled: a"b,c becomes "a""b,c". The formula guard runs first, so "-5" becomes
// '-5.
std::string CsvText(const std::optional<QString>& text) {
    if (!text) {
        return {};
    }
    std::string s = Printable(*text).toStdString();
    // A spreadsheet takes a cell that starts so for a formula and runs it
    // (=HYPERLINK(...), =cmd|...): a leading apostrophe makes it text.
    if (!s.empty() && std::string_view("=+-@\t\r").find(s.front()) != std::string_view::npos) {
        s.insert(0, 1, '\'');
    }
    if (s.find_first_of(",\"") == std::string::npos) {
        return s;
    }
    std::string quoted = "\"";
    for (const char c : s) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

// The keys are always written in this order. Counts are null when not read, totals are null before
// the device's first good reading, and "channels" appears only for a device with a mapped channel.
std::string RecordJson(const ReadingRecord& r) {
    const Reading& d = r.reading;
    JsonLine o;
    o.text("type", QStringLiteral("reading"))
        .text("timestamp", QString::fromStdString(IsoTimestamp(r.at)))
        .text("line", QString::fromStdString(r.line.name))
        .text("port", QString::fromStdString(r.line.port))
        .number("speed", r.line.speed)
        .number("address", static_cast<int>(r.address))
        .number("seq", r.seq)
        .number("result", d.result)
        .text("error", ErrorText(r))
        .text("id", r.id)
        .text("version", r.version);
    if (d.countsRead) {
        o.raw("counts", JsonLine::Integers(d.counts));
    } else {
        o.null("counts");
    }
    if (r.totals) {
        o.raw("totals", JsonLine::Integers(*r.totals));
    } else {
        o.null("totals");
    }
    // Only for a device the channel map names: a record without a map is
    // what it was.
    if (AnyMapped(r.channels)) {
        o.raw("channels", ChannelsJson(r.channels, r.totals ? &*r.totals : nullptr, "total"));
    }
    // Always one entry per channel, null where the record has no rate.
    std::string rates = "[";
    for (std::size_t c = 0; c < kChannels; ++c) {
        rates += c ? "," : "";
        rates += r.rates[c] ? JsonLine::Decimal(*r.rates[c], kRateDecimals) : std::string("null");
    }
    o.raw("rates", rates + "]")
        .decimal("rate_interval_s", r.rateIntervalS, kRateDecimals)
        .raw("wrapped", "[" + Join(ChannelsWith(r, CounterStep::Wrap), ',') + "]")
        .raw("reset", "[" + Join(ChannelsWith(r, CounterStep::Reset), ',') + "]")
        .raw("suspect", "[" + Join(ChannelsWith(r, CounterStep::Suspect), ',') + "]")
        .raw("glitches", JsonLine::Integers(r.glitches))
        .raw("break", FlagsJson(d.breaks, d.statusRead))
        .raw("short_circuit", FlagsJson(d.shorts, d.statusRead))
        .raw("limit_switches", FlagsJson(d.limits, d.limitsRead));
    return o.str();
}

std::string EventJson(const LampEvent& e, const LineInfo& line) {
    return JsonLine()
        .text("type", QStringLiteral("event"))
        .text("timestamp", QString::fromStdString(IsoTimestamp(e.at)))
        .text("line", QString::fromStdString(line.name))
        .text("port", QString::fromStdString(line.port))
        .number("address", static_cast<int>(e.address))
        .text("kind", QString::fromLatin1(LampKindName(e.kind)))
        .number("number", e.number)
        .boolean("on", e.on)
        .str();
}

// One entry per channel, null for an unmapped one. The weight goes through ScaledValue(1, info),
// so it keeps the map's exact decimal form. Without `values`, every value is null.
std::string ChannelsJson(const DeviceChannels& channels, const std::array<std::uint64_t, kChannels>* values,
                         std::string_view valueKey) {
    std::string a = "[";
    for (std::size_t c = 0; c < kChannels; ++c) {
        const ChannelInfo& info = channels[c];
        a += c ? "," : "";
        if (!info.mapped) {
            a += "null";
            continue;
        }
        a += JsonLine()
                 .text("name", QString::fromStdString(info.name))
                 .text("unit", QString::fromStdString(info.unit))
                 .raw("weight", ScaledValue(1, info))
                 .raw(valueKey, values ? ScaledValue((*values)[c], info) : std::string("null"))
                 .str();
    }
    return a + "]";
}

std::string ChannelsCsvHeader(std::string_view valuePrefix) {
    std::string h;
    // Grouped by kind rather than by channel: name_1 to name_N, then unit_1 to unit_N, then the
    // value columns.
    for (const std::string_view name : {std::string_view("name_"), std::string_view("unit_"), valuePrefix}) {
        for (int c = 1; c <= kChannels; ++c) {
            h += ',' + std::string(name) + std::to_string(c);
        }
    }
    return h;
}

// Same order as ChannelsCsvHeader. An unmapped channel, or missing values, leaves the cell empty,
// so the column count never varies with the map.
std::string ChannelsCsvColumns(const DeviceChannels& channels, const std::array<std::uint64_t, kChannels>* values) {
    std::string row;
    for (const ChannelInfo& info : channels) {
        row += ',' + (info.mapped ? CsvText(QString::fromStdString(info.name)) : std::string());
    }
    for (const ChannelInfo& info : channels) {
        row += ',' + (info.mapped ? CsvText(QString::fromStdString(info.unit)) : std::string());
    }
    for (std::size_t c = 0; c < kChannels; ++c) {
        row += ',' + (channels[c].mapped && values ? ScaledValue((*values)[c], channels[c]) : std::string());
    }
    return row;
}

std::string CsvHeader(bool channels) {
    // These fixed columns match CsvRow's order; any new column goes at the end, like suspect and
    // glitches.
    std::string h = "timestamp,line,port,speed,address,seq,result,error,id,version";
    for (const char* name : {"count", "total", "rate"}) {
        for (int c = 1; c <= kChannels; ++c) {
            h += ',' + std::string(name) + '_' + std::to_string(c);
        }
    }
    h += ",rate_interval_s,wrapped,reset";
    for (const char* name : {"break", "short"}) {
        for (int c = 1; c <= kChannels; ++c) {
            h += ',' + std::string(name) + '_' + std::to_string(c);
        }
    }
    for (int i = 1; i <= kLimitSwitches; ++i) {
        h += ",limit_" + std::to_string(i);
    }
    // Added after the columns readers already know, so none of them moves.
    h += ",suspect";
    for (int c = 1; c <= kChannels; ++c) {
        h += ",glitches_" + std::to_string(c);
    }
    if (channels) {
        h += ChannelsCsvHeader("scaled_total_");
    }
    return h + '\n';
}

// One cell per header column. A value not read or not known leaves its cell empty rather than 0,
// e.g. counts when countsRead is false, totals before the first good reading.
std::string CsvRow(const ReadingRecord& r, bool channels) {
    const Reading& d = r.reading;
    std::string row = IsoTimestamp(r.at);
    const auto col = [&row](const std::string& value) {
        row += ',';
        row += value;
    };
    col(CsvText(QString::fromStdString(r.line.name)));
    col(CsvText(QString::fromStdString(r.line.port)));
    col(std::to_string(r.line.speed));
    col(std::to_string(r.address));
    col(std::to_string(r.seq));
    col(std::to_string(d.result));
    col(CsvText(ErrorText(r)));
    col(CsvText(r.id));
    col(CsvText(r.version));
    for (std::size_t c = 0; c < kChannels; ++c) {
        col(d.countsRead ? std::to_string(d.counts[c]) : std::string());
    }
    for (std::size_t c = 0; c < kChannels; ++c) {
        col(r.totals ? std::to_string((*r.totals)[c]) : std::string());
    }
    for (std::size_t c = 0; c < kChannels; ++c) {
        col(r.rates[c] ? JsonLine::Decimal(*r.rates[c], kRateDecimals) : std::string());
    }
    col(r.rateIntervalS ? JsonLine::Decimal(*r.rateIntervalS, kRateDecimals) : std::string());
    // Channel lists inside one column, separated by ';'.
    col(Join(ChannelsWith(r, CounterStep::Wrap), ';'));
    col(Join(ChannelsWith(r, CounterStep::Reset), ';'));
    // A lamp is "1" or "0" when its group was read, and empty when it was not.
    const auto flag = [](bool read, bool on) { return read ? std::string(on ? "1" : "0") : std::string(); };
    for (std::size_t c = 0; c < kChannels; ++c) {
        col(flag(d.statusRead, d.breaks[c]));
    }
    for (std::size_t c = 0; c < kChannels; ++c) {
        col(flag(d.statusRead, d.shorts[c]));
    }
    for (std::size_t i = 0; i < kLimitSwitches; ++i) {
        col(flag(d.limitsRead, d.limits[i]));
    }
    col(Join(ChannelsWith(r, CounterStep::Suspect), ';'));
    for (const std::uint64_t g : r.glitches) {
        col(std::to_string(g));
    }
    if (channels) {
        // Appended only when the header was built with the same flag.
        row += ChannelsCsvColumns(r.channels, r.totals ? &*r.totals : nullptr);
    }
    return row + '\n';
}

QString TextReport(const ReadingRecord& r) {
    const Reading& d = r.reading;
    const auto shown = [](const std::optional<QString>& text) {
        return text ? Printable(*text) : QStringLiteral("(not read)");
    };
    QString out;
    out += QStringLiteral("Port:      %1, %2 baud, address %3\n")
               .arg(Printable(QString::fromStdString(r.line.port)))
               .arg(r.line.speed)
               .arg(r.address);
    out += QStringLiteral("Device:    %1\n").arg(shown(r.id));
    out += QStringLiteral("Software:  %1\n\n").arg(shown(r.version));
    // The first reading of a series has totals of 0 everywhere: nothing
    // worth a column.
    const bool totals = r.totals && r.series != SeriesStart::First;
    // A device the channel map names gets its channels' values in their
    // units (beside the totals), the unit and the name; the name last, as
    // its width varies.
    const bool mapped = AnyMapped(r.channels);
    // At least the width of the "Unit" heading, widened to the longest unit so the name column
    // starts at the same place on every row.
    int unitWidth = 4;
    for (const ChannelInfo& info : r.channels) {
        unitWidth = std::max(unitWidth, static_cast<int>(QString::fromStdString(info.unit).size()));
    }
    QString header = totals ? QStringLiteral("Channel       Count                 Total  Break  Short")
                            : QStringLiteral("Channel       Count  Break  Short");
    if (mapped) {
        header += totals ? QStringLiteral("                 Value") : QString();
        // A negative width in QString::arg pads on the right, left-aligning the heading.
        header += QStringLiteral("  %1  Name").arg(QStringLiteral("Unit"), -unitWidth);
    }
    out += header + QLatin1Char('\n');
    for (std::size_t c = 0; c < kChannels; ++c) {
        // Right-aligned: channel number in 7 places, count in 10, under the header's columns.
        QString row = QStringLiteral("%1  %2  ").arg(c + 1, 7).arg(d.counts[c], 10);
        if (totals) {
            row += QStringLiteral("%1  ").arg((*r.totals)[c], 20);
        }
        row += QStringLiteral("%1  %2").arg(YesOrDash(d.breaks[c]), 5).arg(YesOrDash(d.shorts[c]), 5);
        const ChannelInfo& info = r.channels[c];
        if (mapped && info.mapped) {
            if (totals) {
                // The scaled value comes from ScaledValue, the same as in the JSON and CSV, and
                // takes 20 places like the total.
                row += QStringLiteral("  %1").arg(QString::fromStdString(ScaledValue((*r.totals)[c], info)), 20);
            }
            row += QStringLiteral("  %1  %2")
                       .arg(Printable(QString::fromStdString(info.unit)), -unitWidth)
                       .arg(Printable(QString::fromStdString(info.name)));
        }
        out += row + QLatin1Char('\n');
    }
    out += QStringLiteral("\nLimit switches:");
    for (std::size_t i = 0; i < kLimitSwitches; ++i) {
        out += QStringLiteral("  #%1 %2").arg(i + 1).arg(d.limits[i] ? QStringLiteral("ON") : QStringLiteral("off"));
    }
    out += QLatin1Char('\n');
    // Held channels are listed after the table, as their counts are not yet in the totals shown.
    const std::vector<int> held = ChannelsWith(r, CounterStep::Suspect);
    if (!held.empty()) {
        out += QStringLiteral("Held, not in the totals until a reading confirms them: channel%1 %2\n")
                   .arg(held.size() == 1 ? QString() : QStringLiteral("s"))
                   .arg(QString::fromStdString(Join(held, ',')));
    }
    return out;
}

}  // namespace lornit::plant
