// A JSON object written key by key, in the order the keys are added: the
// record's documented order, which QJsonObject (sorted keys) cannot keep.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace lornit::plant {

class JsonLine {
public:
    JsonLine& null(std::string_view key);
    JsonLine& text(std::string_view key, const QString& value);
    JsonLine& text(std::string_view key, const std::optional<QString>& value);  // null when none
    JsonLine& number(std::string_view key, std::int64_t value);
    JsonLine& number(std::string_view key, std::uint64_t value);
    JsonLine& number(std::string_view key, int value) { return number(key, static_cast<std::int64_t>(value)); }
    // Rounded to `decimals` places, written without trailing zeros.
    JsonLine& decimal(std::string_view key, std::optional<double> value, int decimals);
    JsonLine& boolean(std::string_view key, bool value);
    // A value already written as JSON (an array, a nested object).
    JsonLine& raw(std::string_view key, std::string_view json);

    // The object, without a line break.
    std::string str() const { return body_ + "}"; }

    static std::string Quote(const QString& text);
    static std::string Decimal(double value, int decimals);
    // An array of whole numbers, "[1,2,3]" (counts, totals, increases).
    template <class Numbers>
    static std::string Integers(const Numbers& values) {
        std::string a = "[";
        for (std::size_t i = 0; i < std::size(values); ++i) {
            a += (i ? "," : "") + std::to_string(values[i]);
        }
        return a + "]";
    }

private:
    void key(std::string_view name);
    std::string body_ = "{";
};

}  // namespace lornit::plant
