#include "ini_file.h"

#include "given_file.h"
#include "ini_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <QSaveFile>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <optional>
#include <utility>

namespace {

constexpr QFileDevice::Permissions kAnyWrite =
    QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther;

struct Loaded {
    IniFileState state = IniFileState::Missing;
    std::string text;
};

Loaded damaged() { return {IniFileState::Damaged, {}}; }

Loaded load(const QString& fileName) {
    lornit::GivenFile file = lornit::ReadGivenFile(QFile::encodeName(fileName).toStdString(), kMaxIniFileSize);
    switch (file.state) {
        case lornit::GivenFileState::Missing: return {};
        case lornit::GivenFileState::Readable: return {IniFileState::Readable, std::move(file.text)};
        case lornit::GivenFileState::Damaged: break;
    }
    return damaged();
}

#ifndef Q_OS_WIN

// Closes a descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the error a delayed write may surface here.
    bool close() {
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// The file a write has to replace: the final target of a chain of symbolic
// links (which need not exist yet), or the name itself.
std::optional<QString> writeTarget(const QString& fileName) {
    QString path = QFileInfo(fileName).absoluteFilePath();
    for (int depth = 0; depth < 40; ++depth) {
        const QFileInfo info(path);
        if (!info.isSymLink()) return path;
        path = info.symLinkTarget();
        if (path.isEmpty()) return std::nullopt;
    }
    return std::nullopt;  // a loop of links
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes `data` to a new file beside `target` and renames it over `target`
// only once every byte is on disk: a full disk or any other failure leaves
// `target` as it was, and no temporary file behind. The replacement keeps
// the old file's permission bits, owner and group where the process may set
// them, so that a file shared by a group stays writable for all of it.
bool replaceFile(const QString& target, const std::string& data) {
    const QByteArray path = QFile::encodeName(target);
    struct stat old {};
    const bool hadFile = ::stat(path.constData(), &old) == 0;

    QByteArray temp;
    int rawFd = -1;
    for (int attempt = 0; attempt < 100 && rawFd < 0; ++attempt) {
        temp = path + '.' + QByteArray::number(QRandomGenerator::global()->generate64(), 36) + ".tmp";
        // A new file gets the usual 0666 less the umask; a replacement gets
        // the old bits below, once it is ours.
        rawFd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       hadFile ? 0600 : 0666);
        if (rawFd < 0 && errno != EEXIST) return false;
    }
    if (rawFd < 0) return false;
    Descriptor fd(rawFd);
    bool ok = true;
    if (hadFile) {
        if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
            // Not root: the group alone, which works for a member of it.
            (void)!::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid);
        }
        ok = ::fchmod(fd.get(), old.st_mode & 07777) == 0;
    }
    ok = ok && writeAll(fd.get(), data) && ::fsync(fd.get()) == 0;
    ok = fd.close() && ok;
    ok = ok && ::rename(temp.constData(), path.constData()) == 0;
    if (!ok) {
        ::unlink(temp.constData());
        return false;
    }
    // The rename itself, on disk.
    Descriptor dir(::open(QFile::encodeName(QFileInfo(target).absolutePath()).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return true;
}

#else  // Q_OS_WIN

std::optional<QString> writeTarget(const QString& fileName) {
    return QFileInfo(fileName).absoluteFilePath();
}

// QSaveFile buffers what it is given and meets a write error only when the
// buffer is flushed, so the flush is checked before the commit renames.
bool replaceFile(const QString& target, const std::string& data) {
    QSaveFile saver(target);
    saver.setDirectWriteFallback(false);
    if (!saver.open(QIODevice::WriteOnly)) return false;
    const auto size = static_cast<qint64>(data.size());
    if (saver.write(data.data(), size) != size || !saver.flush() ||
        saver.error() != QFileDevice::NoError) {
        saver.cancelWriting();
        return false;
    }
    return saver.commit();
}

#endif

bool isBlank(char c) { return c == ' ' || c == '\t'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of one key, or nothing when the file, section or key is missing.
std::optional<std::string> lookup(const QString& fileName, std::string_view section,
                                  std::string_view key) noexcept {
    try {
        const Loaded file = load(fileName);
        if (file.state != IniFileState::Readable) return std::nullopt;
        return IniTextValue(file.text, section, key);
    } catch (...) {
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

TIniFile::TIniFile(QString fileName) : fileName_(std::move(fileName)) {}

IniFileState TIniFile::State() const {
    try {
        return load(fileName_).state;
    } catch (const std::bad_alloc&) {
        return IniFileState::Damaged;
    }
}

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
    const std::optional<QString> target = writeTarget(fileName_);
    if (!target) FailWrite();
    const QFileInfo file(*target);
    const QFileInfo dir(file.absolutePath());
    if (!dir.isDir()) FailWrite();
#ifndef Q_OS_WIN
    // Decided by the permission bits as well as by the I/O itself: a process
    // running as root would otherwise write into a read-only directory. (On
    // Windows a folder's read-only attribute does not protect its files.)
    if (!(dir.permissions() & kAnyWrite)) FailWrite();
#endif

    std::optional<std::string> out;
    try {
        const Loaded old = load(*target);
        if (old.state == IniFileState::Damaged) FailWrite();
        // Likewise a read-only file, which root could otherwise replace.
        if (old.state == IniFileState::Readable && !(file.permissions() & kAnyWrite)) FailWrite();
        out = IniTextWithValue(old.text, section, key, value);
    } catch (const std::bad_alloc&) {
        FailWrite();
    }
    // A line the rewrite could not place stays where it is, and so does the
    // rest of the file.
    if (!out) FailWrite();
    if (!replaceFile(*target, *out)) FailWrite();
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
    WriteString(section, key, std::to_string(value));
}
