#include "settings/ini_file.h"

#include "settings/given_file.h"
#include "settings/ini_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <QSaveFile>
#else
#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <memory>
#include <optional>
#include <utility>

#ifndef Q_OS_WIN

struct IniFilePlace {
    int dir = -1;      // the folder, held open; -1 when it was not reached
    std::string name;  // the file's name in it
    IniFileState unreached = IniFileState::Missing;  // what every read finds when dir < 0
    IniFilePlace() = default;
    IniFilePlace(const IniFilePlace&) = delete;
    IniFilePlace& operator=(const IniFilePlace&) = delete;
    ~IniFilePlace() {
        if (dir >= 0) ::close(dir);
    }
};

#else

struct IniFilePlace {
    QString path;
};

#endif

namespace {

struct Loaded {
    IniFileState state = IniFileState::Missing;
    std::string text;
};

Loaded fromGivenFile(lornit::GivenFile file) {
    switch (file.state) {
        case lornit::GivenFileState::Missing: return {};
        case lornit::GivenFileState::Readable: return {IniFileState::Readable, std::move(file.text)};
        case lornit::GivenFileState::Damaged: break;
    }
    return {IniFileState::Damaged, {}};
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
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() { return std::exchange(fd_, -1); }
    // Closes now, reporting the error a delayed write may surface here.
    bool close() {
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// A folder is opened only to look up names in it, which O_PATH allows
// without the right to list it (walking through a folder needs none).
#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
constexpr int kMaxLinks = 40;  // as the kernel: more is taken for a loop

// The kernel's protected-symlinks rule, for every folder that others may
// write and not only for sticky world-writable ones (the package's shared
// settings folder is group-writable without the sticky bit): a link there is
// followed only when it is the follower's own or the folder owner's.
// Anyone else's could send a program run by root to any file.
bool mayFollow(int dirFd, const struct stat& link) {
    struct stat dir {};
    if (::fstat(dirFd, &dir) != 0) return false;
    return (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0 || link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

// Puts the names of `path` in front of `rest`; a trailing slash adds ".",
// which makes the path a folder's.
void pushNames(std::deque<std::string>& rest, const std::string& path) {
    std::deque<std::string> names;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (!path.empty() && path.back() == '/') names.emplace_back(".");
    rest.insert(rest.begin(), names.begin(), names.end());
}

// Walks `fileName` name by name, from the root or the working folder, to the
// folder holding the file, following only the links mayFollow allows. The
// file need not exist. A link in the file's own place that is not followed
// is where the walk stops: every read and write then finds a link there, a
// damaged file.
std::shared_ptr<const IniFilePlace> findPlace(const QString& fileName) {
    auto place = std::make_shared<IniFilePlace>();
    const auto unreached = [&](int error) {
        place->unreached = error == ENOENT ? IniFileState::Missing : IniFileState::Damaged;
        return place;
    };
    const std::string path = QFile::encodeName(fileName).toStdString();
    if (path.empty()) return unreached(ENOENT);
    Descriptor dir(::open(path.front() == '/' ? "/" : ".", kFolderFlags));
    if (dir.get() < 0) return unreached(errno);
    std::deque<std::string> rest;
    pushNames(rest, path);
    int links = 0;
    std::string name;
    for (;;) {
        if (rest.empty()) return unreached(EISDIR);  // the name of a folder
        name = std::move(rest.front());
        rest.pop_front();
        const bool last = rest.empty();
        if (name == "." || name == "..") {
            if (name == ".." && !last) dir.reset(::openat(dir.get(), "..", kFolderFlags));
            if (dir.get() < 0) return unreached(errno);
            continue;
        }
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (last && errno == ENOENT) break;  // a write creates it here
            return unreached(errno);
        }
        if (S_ISLNK(st.st_mode)) {
            if (!mayFollow(dir.get(), st) || ++links > kMaxLinks) {
                if (last) break;
                return unreached(ELOOP);
            }
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
            if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return unreached(n < 0 ? errno : EINVAL);
            target.resize(static_cast<std::size_t>(n));
            if (target.front() == '/') dir.reset(::open("/", kFolderFlags));
            if (dir.get() < 0) return unreached(errno);
            pushNames(rest, target);
            continue;
        }
        if (last) break;
        dir.reset(::openat(dir.get(), name.c_str(), kFolderFlags | O_NOFOLLOW));
        if (dir.get() < 0) return unreached(errno);
    }
    place->dir = dir.release();
    place->name = std::move(name);
    return place;
}

Loaded load(const IniFilePlace& place) {
    if (place.dir < 0) return {place.unreached, {}};
    return fromGivenFile(lornit::ReadGivenFileAt(place.dir, place.name, kMaxIniFileSize));
}

// Decided by the permission bits as well as by the I/O itself: a process
// running as root would otherwise write into a read-only folder or over a
// read-only file.
bool mayReplace(const IniFilePlace& place, IniFileState state) {
    struct stat st {};
    if (place.dir < 0 || ::fstat(place.dir, &st) != 0 || (st.st_mode & 0222) == 0) return false;
    return state != IniFileState::Readable ||
           (::fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & 0222) != 0);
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

// Writes `data` to a new file beside the file and renames it over the file
// only once every byte is on disk: a full disk or any other failure leaves
// the file as it was, and no temporary file behind. The replacement keeps
// the old file's permission bits, owner and group where the process may set
// them, so that a file shared by a group stays writable for all of it.
// Everything happens in the folder found at the start; a link put in the
// file's place meanwhile is itself replaced, never followed.
bool replaceFile(const IniFilePlace& place, const std::string& data) {
    struct stat old {};
    const bool hadFile = ::fstatat(place.dir, place.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(old.st_mode);

    std::string temp;
    int rawFd = -1;
    for (int attempt = 0; attempt < 100 && rawFd < 0; ++attempt) {
        temp = place.name + '.' +
               QByteArray::number(QRandomGenerator::global()->generate64(), 36).toStdString() + ".tmp";
        // A new file gets the usual 0666 less the umask; a replacement gets
        // the old bits below, once it is ours.
        rawFd = ::openat(place.dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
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
    ok = ok && ::renameat(place.dir, temp.c_str(), place.dir, place.name.c_str()) == 0;
    if (!ok) {
        ::unlinkat(place.dir, temp.c_str(), 0);
        return false;
    }
    // The rename itself, on disk.
    const Descriptor dir(::openat(place.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return true;
}

#else  // Q_OS_WIN

constexpr QFileDevice::Permissions kAnyWrite =
    QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther;

std::shared_ptr<const IniFilePlace> findPlace(const QString& fileName) {
    return std::make_shared<IniFilePlace>(IniFilePlace{QFileInfo(fileName).absoluteFilePath()});
}

Loaded load(const IniFilePlace& place) {
    return fromGivenFile(lornit::ReadGivenFile(QFile::encodeName(place.path).toStdString(), kMaxIniFileSize));
}

// A folder's read-only attribute protects nothing on Windows; a file's does.
bool mayReplace(const IniFilePlace& place, IniFileState state) {
    const QFileInfo file(place.path);
    return QFileInfo(file.absolutePath()).isDir() &&
           (state != IniFileState::Readable || (file.permissions() & kAnyWrite));
}

// QSaveFile buffers what it is given and meets a write error only when the
// buffer is flushed, so the flush is checked before the commit renames.
bool replaceFile(const IniFilePlace& place, const std::string& data) {
    QSaveFile saver(place.path);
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
std::optional<std::string> lookup(const IniFilePlace& place, std::string_view section,
                                  std::string_view key) noexcept {
    try {
        const Loaded file = load(place);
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

TIniFile::TIniFile(QString fileName) : fileName_(std::move(fileName)), place_(findPlace(fileName_)) {}

IniFileState TIniFile::State() const {
    try {
        return load(*place_).state;
    } catch (const std::bad_alloc&) {
        return IniFileState::Damaged;
    }
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& def) const {
    return lookup(*place_, section, key).value_or(def);
}

std::int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                                   std::int32_t def) const {
    const std::optional<std::string> text = lookup(*place_, section, key);
    std::int32_t value = def;
    return text && ParseIniInteger(*text, value) ? value : def;
}

void TIniFile::FailWrite() const {
    throw EIniFileError("Unable to write to " +
                        QDir::toNativeSeparators(fileName_).toStdString() + ".");
}

void TIniFile::WriteString(std::string_view section, std::string_view key,
                           std::string_view value) {
    std::optional<std::string> out;
    try {
        const Loaded old = load(*place_);
        if (old.state == IniFileState::Damaged || !mayReplace(*place_, old.state)) FailWrite();
        out = IniTextWithValue(old.text, section, key, value);
    } catch (const std::bad_alloc&) {
        FailWrite();
    }
    // A line the rewrite could not place stays where it is, and so does the
    // rest of the file.
    if (!out) FailWrite();
    if (!replaceFile(*place_, *out)) FailWrite();
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
    WriteString(section, key, std::to_string(value));
}
