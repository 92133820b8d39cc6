/*
 * Builds one JSON object as text in body_, which starts as "{" and takes a key and a value for
 * each call, in call order; str() closes it. Quote and Decimal are public, so other writers can
 * use them for arrays and CSV cells.
 */
#include "plant/record/json_line.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace lornit::plant {

void JsonLine::key(std::string_view name) {
    // A body longer than the opening "{" already holds a member, so a comma goes first.
    if (body_.size() > 1) {
        body_ += ',';
    }
    body_ += '"';
    body_ += name;  // keys are the program's own ASCII names
    body_ += "\":";
}

std::string JsonLine::Quote(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    std::string out;
    out.reserve(static_cast<std::size_t>(utf8.size()) + 2);
    out += '"';
    for (const char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", u);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string JsonLine::Decimal(double value, int decimals) {
    // JSON has no literal for NaN or infinity, so these become null, as does a to_chars failure.
    if (!std::isfinite(value)) {
        return "null";
    }
    // Not printf: under a locale with a decimal comma (ru_RU among them) it
    // writes "3,830", which splits a JSON array's number in two and a CSV
    // column likewise.
    char buf[400];  // the longest double in fixed notation has 309 digits
    const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (written.ec != std::errc()) {
        return "null";
    }
    std::string s(buf, written.ptr);
    // Trimming runs only when a point was written: with 0 decimals, "100" keeps its zeros. With 4
    // decimals, 3.83 becomes "3.8300" and then "3.83", and 2.0 becomes "2".
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') {
            s.pop_back();
        }
        if (s.back() == '.') {
            s.pop_back();
        }
    }
    // A small negative rounds to "-0", e.g. -0.00001 at 3 decimals gives "-0.000", trimmed to
    // "-0", and is written as 0.
    return s == "-0" ? "0" : s;
}

JsonLine& JsonLine::null(std::string_view name) {
    key(name);
    body_ += "null";
    return *this;
}

JsonLine& JsonLine::text(std::string_view name, const QString& value) {
    key(name);
    body_ += Quote(value);
    return *this;
}

JsonLine& JsonLine::text(std::string_view name, const std::optional<QString>& value) {
    return value ? text(name, *value) : null(name);
}

JsonLine& JsonLine::number(std::string_view name, std::int64_t value) {
    key(name);
    body_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::number(std::string_view name, std::uint64_t value) {
    key(name);
    body_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::decimal(std::string_view name, std::optional<double> value, int decimals) {
    key(name);
    body_ += value ? Decimal(*value, decimals) : std::string("null");
    return *this;
}

JsonLine& JsonLine::boolean(std::string_view name, bool value) {
    key(name);
    body_ += value ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::raw(std::string_view name, std::string_view json) {
    key(name);
    body_ += json;
    return *this;
}

}  // namespace lornit::plant
