// A small tmpfs the test mounts on a fresh directory (root, or
// CAP_SYS_ADMIN), so that a full disk fills nothing else of the machine;
// unmounted when it goes.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace lornit::test {

class SmallDisk {
public:
    // `why` says why it could not be mounted (for GTEST_SKIP) when
    // mounted() is false.
    explicit SmallDisk(std::size_t bytes, const char* mode = "0755") {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=" + mode;
        if (!base_.isValid()) {
            why_ = "no temporary directory";
        } else if (::mount("tmpfs", QFile::encodeName(base_.path()).constData(), "tmpfs", 0, options.c_str()) != 0) {
            why_ = std::string("cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN): ") + std::strerror(errno);
        } else {
            mounted_ = true;
        }
    }
    ~SmallDisk() {
        if (mounted_) {
            ::umount2(QFile::encodeName(base_.path()).constData(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    QString path(const char* name) const { return base_.path() + "/" + name; }
    QString root() const { return base_.path(); }

    std::size_t free() const {
        struct statvfs vfs {};
        return ::statvfs(QFile::encodeName(base_.path()).constData(), &vfs) == 0 ? vfs.f_bavail * vfs.f_frsize : 0;
    }
    // Fills the disk (a file "filler") until no more than `leave` bytes are
    // free; false when a write failed before that.
    bool fill(std::size_t leave = 0) {
        QFile filler(path("filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append)) {
            return false;
        }
        const std::string chunk(1024, 'f');
        for (std::size_t left = free(); left > leave; left = free()) {
            const std::size_t n = std::min(chunk.size(), left - leave);
            if (filler.write(chunk.data(), static_cast<qint64>(n)) != static_cast<qint64>(n) || !filler.flush()) {
                return false;
            }
        }
        return true;
    }
    // Frees what fill() took.
    void empty() { QFile::remove(path("filler")); }
    // Read-only from now on, or writable again.
    bool setReadOnly(bool readOnly) {
        return ::mount(nullptr, QFile::encodeName(base_.path()).constData(), nullptr,
                       MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
    }

private:
    QTemporaryDir base_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace lornit::test
