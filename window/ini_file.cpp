#include "ini_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

// SimpleIni is used header-only, on 8-bit text: this is the one translation
// unit that includes it, so its template bodies are compiled here (Debian's
// header keeps them behind SI_IMPLEMENTATION), and no wide-character
// converter is needed.
#define SI_IMPLEMENTATION
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr QFileDevice::Permissions kAnyWrite =
    QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther;

// Case-insensitive sections and keys; several values of one key are kept
// (the first is the one read, as Windows does) so that a write loses none.
class SettingsIni : public CSimpleIniA {
public:
    SettingsIni() : CSimpleIniA(/*a_bIsUtf8=*/false, /*a_bMultiKey=*/true, /*a_bMultiLine=*/false) {
        SetSpaces(false);
    }
};

// The whole file, or nothing when it is missing or cannot be read.
std::optional<std::string> readFile(const QString& fileName) {
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return std::nullopt;
    }
    return data.toStdString();
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Names compare as in Windows ini files: ASCII letters without case.
bool sameName(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trimmed(std::string_view line) {
    while (!line.empty() && (isBlank(line.front()) || line.front() == '\r')) line.remove_prefix(1);
    while (!line.empty() && (isBlank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

bool isCommentLine(std::string_view t) { return !t.empty() && (t[0] == ';' || t[0] == '#'); }

// A line SimpleIni turns into a section or a key: "[name]" or "key=value".
bool isEntryLine(std::string_view t) {
    if (t.empty() || isCommentLine(t)) return false;
    if (t[0] == '[') return t.find(']') != std::string_view::npos;
    const auto eq = t.find('=');
    return eq != std::string_view::npos && eq > 0;
}

// Whether rewriting `text` through SimpleIni keeps every line. It drops
// lines that are not blank, a comment, a section header or a key with '=',
// and whatever follows the ']' of a section header; lines end at '\r' as
// well as at '\n' for it.
bool rewriteKeepsEveryLine(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view t = trimmed(text.substr(start, end - start));
        if (!t.empty() && !isCommentLine(t)) {
            if (t[0] == '[') {
                if (t.find(']') != t.size() - 1) return false;
            } else if (const auto eq = t.find('='); eq == std::string_view::npos || eq == 0) {
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}

// The value of one key, or nothing when the file, section or key is missing.
std::optional<std::string> lookup(const QString& fileName, std::string_view section,
                                  std::string_view key) noexcept {
    try {
        const std::optional<std::string> data = readFile(fileName);
        if (!data) return std::nullopt;
        SettingsIni ini;
        if (ini.LoadData(*data) < 0) return std::nullopt;
        const char* v =
            ini.GetValue(std::string(section).c_str(), std::string(key).c_str(), nullptr);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    } catch (...) {
        // Out of memory on an absurd file: reading still gives the default.
        return std::nullopt;
    }
}

}  // namespace

bool ParseIniInteger(std::string_view text, std::int32_t& value) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    std::string_view rest = text.substr(i);
    constexpr std::int64_t kMax = 2147483647;
    constexpr std::int64_t kMinMagnitude = 2147483648;

    std::string_view hex;
    if (!rest.empty() && rest[0] == '$') {
        hex = rest.substr(1);
    } else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        hex = rest.substr(2);
    }
    if (hex.data() != nullptr) {
        if (hex.empty()) return false;
        std::int64_t v = 0;
        for (const char c : hex) {
            const int d = hexDigit(c);
            if (d < 0) return false;
            v = v * 16 + d;
            if (v > kMax) return false;
        }
        value = static_cast<std::int32_t>(v);
        return true;
    }

    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) return false;
    std::int64_t v = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > kMinMagnitude) return false;
    }
    if (negative) v = -v;
    if (v > kMax) return false;
    value = static_cast<std::int32_t>(v);
    return true;
}

std::string TrailingIniComments(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::size_t first = 0;
    bool anyEntry = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (isEntryLine(trimmed(lines[i]))) {
            first = i + 1;
            anyEntry = true;
        }
    }
    if (!anyEntry) {
        // SimpleIni keeps the opening comment block (up to the first line
        // that is not a comment) as the file comment.
        while (first < lines.size() && trimmed(lines[first]).empty()) ++first;
        while (first < lines.size() && isCommentLine(trimmed(lines[first]))) ++first;
    }
    // Junk lines between are dropped by SimpleIni; only comments are kept.
    std::string out;
    std::size_t pendingBlank = 0;
    bool started = false;
    for (std::size_t i = first; i < lines.size(); ++i) {
        const std::string_view t = trimmed(lines[i]);
        if (isCommentLine(t)) {
            if (started) out.append(pendingBlank, '\n');
            pendingBlank = 0;
            started = true;
            out.append(t);
            out.push_back('\n');
        } else if (t.empty()) {
            ++pendingBlank;
        }
    }
    return out;
}

TIniFile::TIniFile(QString fileName) : fileName_(std::move(fileName)) {}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& def) const {
    return lookup(fileName_, section, key).value_or(def);
}

std::int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                                   std::int32_t def) const {
    const std::optional<std::string> text = lookup(fileName_, section, key);
    std::int32_t value = def;
    return text && ParseIniInteger(*text, value) ? value : def;
}

void TIniFile::FailWrite() const {
    throw EIniFileError("Unable to write to " +
                        QDir::toNativeSeparators(fileName_).toStdString() + ".");
}

void TIniFile::WriteString(std::string_view section, std::string_view key,
                           std::string_view value) {
    const QFileInfo file(fileName_);
    const QFileInfo dir(file.absolutePath());
    if (!dir.isDir()) FailWrite();
#ifndef Q_OS_WIN
    // Decided by the permission bits as well as by the I/O itself: a process
    // running as root would otherwise write into a read-only directory. (On
    // Windows a folder's read-only attribute does not protect its files.)
    if (!(dir.permissions() & kAnyWrite)) FailWrite();
#endif

    std::string data;
    if (file.exists()) {
        // Likewise a read-only file, which root could otherwise replace.
        if (!file.isFile() || !(file.permissions() & kAnyWrite)) FailWrite();
        // A file that exists but cannot be read must not be replaced by one
        // holding only the new key.
        std::optional<std::string> old = readFile(fileName_);
        if (!old) FailWrite();
        data = std::move(*old);
        // SimpleIni reads text only up to a NUL byte; rewriting such a file
        // would silently drop everything behind it.
        if (data.find('\0') != std::string::npos) FailWrite();
        // Nor may a rewrite drop lines it cannot place (binary junk, a
        // damaged line): the file stays as it is and the write fails.
        if (!rewriteKeepsEveryLine(data)) FailWrite();
    }

    std::string out;
    try {
        SettingsIni ini;
        if (ini.LoadData(data) < 0) FailWrite();
        const std::string s(section);
        std::string k(key);
        const std::string v(value);
        // An existing key keeps the spelling it has in the file.
        CSimpleIniA::TNamesDepend keys;
        if (ini.GetAllKeys(s.c_str(), keys)) {
            for (const auto& entry : keys) {
                if (sameName(entry.pItem, k)) {
                    k = entry.pItem;
                    break;
                }
            }
        }
        if (ini.SetValue(s.c_str(), k.c_str(), v.c_str(), nullptr, /*a_bForceReplace=*/true) < 0) {
            FailWrite();
        }
        if (ini.Save(out, /*a_bAddSignature=*/ini.IsUnicode()) < 0) FailWrite();
        out += TrailingIniComments(data);
    } catch (const EIniFileError&) {
        throw;
    } catch (...) {
        FailWrite();
    }

    // Temporary file beside the old one, renamed over it on commit: a crash
    // or a full disk leaves either the old file or the new one, never half.
    QSaveFile saver(fileName_);
    saver.setDirectWriteFallback(false);
    if (!saver.open(QIODevice::WriteOnly)) FailWrite();
    const auto size = static_cast<qint64>(out.size());
    if (saver.write(out.data(), size) != size) {
        saver.cancelWriting();
        FailWrite();
    }
    if (!saver.commit()) FailWrite();
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
    WriteString(section, key, std::to_string(value));
}
