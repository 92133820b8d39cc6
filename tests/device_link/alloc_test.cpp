// An exchange allocates nothing: the frames live in the link object.
#include "device_link/Umod07.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Only allocations made while counting is set are tallied, so constructing the link and opening
// the port stay outside the measurement.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

// Replaces the global allocator so any allocation in the measured loop is counted. A zero size
// still asks malloc for one byte, and a failed malloc throws as operator new must.
void* operator new(std::size_t size) {
    if (counting) {
        ++allocations;
    }
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
// Memory comes from malloc above, so both deletes hand it back to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Answers every request with a fixed 64-byte reply, from static storage.
class CannedLine final : public lornit::SerialLine {
public:
    // Six header bytes with 64 as the length, then data bytes equal to their index, then the
    // complement of the sum of bytes 0 to 69 as the checksum.
    CannedLine() {
        reply_[0] = 0xAA;
        reply_[1] = 0x01;
        reply_[2] = 0xFE;
        reply_[3] = 0x0F;
        reply_[4] = 0x01;
        reply_[5] = 64;
        unsigned sum = 0;
        for (int i = 0; i < 70; ++i) {
            if (i >= 6) {
                reply_[i] = static_cast<std::uint8_t>(i);
            }
            sum += reply_[i];
        }
        reply_[70] = static_cast<std::uint8_t>(~sum);
    }
    bool open(const std::string&, std::int32_t) override { return true; }
    void close() override {}
    // Purge discards whatever is unread and each write rewinds to byte 0, so every request reads
    // the whole reply anew.
    void purge() override { pos_ = sizeof reply_; }
    void write(const std::uint8_t*, std::size_t) override { pos_ = 0; }
    bool readByte(std::uint8_t& out, int) override {
        if (pos_ >= sizeof reply_) {
            return false;
        }
        out = reply_[pos_++];
        return true;
    }
    void pause(int) override {}

private:
    std::uint8_t reply_[71] = {};
    // Starts at the end, so nothing can be read before the first write.
    std::size_t pos_ = sizeof reply_;
};

}  // namespace

TEST(Allocation, ExchangesAllocateNothing) {
    Tmod07 link(std::make_unique<CannedLine>());
    link.Init();
    link.SetPortMap({{1, "canned"}});
    link.OpenPort(1, 9600);
    TReplyData dest{};

    counting = true;
    for (int i = 0; i < 100; ++i) {
        link.ReadMemory(1, 0x0400, dest, 64);
        link.ReadRegisters(1, 0x22, dest, 4);
    }
    counting = false;

    EXPECT_EQ(link.ErrorCode, 0);
    EXPECT_EQ(dest[6], 12);
    EXPECT_EQ(allocations.load(), 0);
}
