// libFuzzer target: arbitrary byte streams as the device's side of the line.
// The first input byte picks the request and the number of attempts; the rest
// is what the "device" sends, served across all attempts. Every receive must
// end, and the link's promises must hold whatever arrives.
#include "device_link/Umod07.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Serves the fuzz input once, in order, across all attempts, and counts writes and reads. An empty
// stream reads as silence. A read asked with no time left aborts, so the fuzzer reports it.
class StreamLine final : public lornit::SerialLine {
public:
    StreamLine(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool open(const std::string&, std::int32_t) override { return true; }
    void close() override {}
    void purge() override {}
    void write(const std::uint8_t*, std::size_t) override { ++writes; }
    bool readByte(std::uint8_t& out, int budgetMs) override {
        if (budgetMs <= 0) {
            std::abort();
        }
        if (pos_ >= size_) {
            return false;
        }
        out = data_[pos_++];
        ++reads;
        return true;
    }
    void pause(int) override {}

    std::size_t reads = 0;
    std::size_t writes = 0;

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A failed check traps, so the fuzzer records the input as a crash.
void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t selector = data[0];
    auto owned = std::make_unique<StreamLine>(data + 1, size - 1);
    StreamLine* line = owned.get();
    Tmod07 link(std::move(owned));
    link.Init();
    // Bits 2 and up pick one to five attempts, and the low two bits pick the request. For example,
    // selector 0x0E selects ReadMemory (14 & 3 = 2) with four attempts ((14 >> 2) % 5 = 3, plus
    // 1).
    link.RetryCount = 1u + (selector >> 2) % 5u;
    link.SetPortMap({{1, "fuzz"}});
    link.OpenPort(1, 9600);

    TReplyData dest;
    dest.fill(0xEE);
    std::string text = "previous";
    switch (selector & 3) {
        case 0: link.ReadDeviceId(1, text); break;
        case 1: link.ReadSoftwareVersion(1, text); break;
        case 2: link.ReadMemory(1, 0x0400, dest, 64); break;
        default: link.ReadRegisters(1, 0x22, dest, 4); break;
    }

    const int code = link.ErrorCode;
    check(code == 0 || code == 2 || code == 3 || code == 4 || code == 5);
    // Each attempt writes one request, so there are between one and RetryCount writes.
    check(line->writes >= 1 && line->writes <= link.RetryCount);
    check(line->reads <= size - 1);
    if (code == 0) {
        // An accepted reply starts with 0xAA, carries no more than kMaxReplyData bytes, and holds
        // an address byte followed by its complement.
        check(link.RxFrame[0] == 0xAA);
        check(link.RxFrame[5] <= kMaxReplyData);
        check(static_cast<std::uint8_t>(~link.RxFrame[2]) == link.RxFrame[1]);
        if ((selector & 3) < 2) {
            check(text.size() == link.RxFrame[5]);
        }
    } else {
        // After a failure the old text is gone, and a data request leaves every byte of dest at
        // 0xEE.
        check(text.empty() || (selector & 3) >= 2);
        if ((selector & 3) >= 2) {
            for (const std::uint8_t b : dest) {
                check(b == 0xEE);
            }
        }
    }
    return 0;
}
