// The device requests: what goes on the wire and what comes out of a reply.
#include "device_link/Umod07.h"
#include "tests/support/fake_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace frames = lornit::test::frames;

using lornit::test::FakeLine;
using Bytes = std::vector<std::uint8_t>;

namespace {

// SetUp builds a fresh FakeLink for each test. The test keeps the raw line pointer to script
// replies and inspect what was written, and keeps the link to issue requests on port 1.
class RequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        lornit::test::FakeLink fresh({{1, "dev"}});
        line = fresh.line;
        link = std::move(fresh.link);
        link->OpenPort(1, 9600);
    }
    // Every request is answered with `data` (or not at all when silent).
    void answerWith(const Bytes& data) {
        // The data is captured by value, so the handler keeps its own copy after answerWith
        // returns. The reply echoes request bytes 1, 3 and 4, so it matches whichever request was
        // sent.
        line->onWrite = [data](FakeLine& l, const Bytes& req, int) {
            l.arrive(frames::reply(req[1], req[3], req[4], data));
        };
    }
    // Returns the most recent Write event, or nothing if nothing was written.
    Bytes lastWrite() const {
        for (auto it = line->events.rbegin(); it != line->events.rend(); ++it) {
            if (it->op == FakeLine::Op::Write) {
                return it->bytes;
            }
        }
        return {};
    }

    FakeLine* line = nullptr;
    std::unique_ptr<Tmod07> link;
};

}  // namespace

// Every frame starts with 0x55, then the address and its complement (0x05, 0xFA). Byte 5 counts
// the bytes before the checksum: 04 00 40 for memory 0x0400 x64, 22 04 for registers. The last
// byte is the complement of the 8-bit sum of the rest: the first frame sums to 0x154, so it ends
// in ~0x54, which is 0xAB.
TEST_F(RequestTest, FramesMatchTheTableByteForByte) {
    TReplyData dest{};
    std::string text;
    const struct {
        const char* call;
        std::function<void()> run;
        Bytes frame;
    } table[] = {
        {"ReadDeviceId @1", [&] { link->ReadDeviceId(1, text); }, {0x55, 0x01, 0xFE, 0x00, 0x00, 0x00, 0xAB}},
        {"ReadSoftwareVersion @1", [&] { link->ReadSoftwareVersion(1, text); },
         {0x55, 0x01, 0xFE, 0x00, 0x01, 0x00, 0xAA}},
        {"ReadMemory @5 0x0400 x64", [&] { link->ReadMemory(5, 0x0400, dest, 64); },
         {0x55, 0x05, 0xFA, 0x0F, 0x01, 0x03, 0x04, 0x00, 0x40, 0x54}},
        {"ReadMemory @5 0x0500 x4", [&] { link->ReadMemory(5, 0x0500, dest, 4); },
         {0x55, 0x05, 0xFA, 0x0F, 0x01, 0x03, 0x05, 0x00, 0x04, 0x8F}},
        {"ReadRegisters @5 0x22 x4", [&] { link->ReadRegisters(5, 0x22, dest, 4); },
         {0x55, 0x05, 0xFA, 0x0C, 0x01, 0x02, 0x22, 0x04, 0x76}},
    };
    // An empty reply is a success, so only the written frame decides each row.
    answerWith({});
    for (const auto& row : table) {
        row.run();
        EXPECT_EQ(link->ErrorCode, 0) << row.call;
        EXPECT_EQ(lastWrite(), row.frame) << row.call;
    }
}

TEST_F(RequestTest, TextKeepsEveryByteIncludingZero) {
    answerWith({'A', 'B', 0x00, 'C', 'D'});
    std::string text = "old";
    link->ReadDeviceId(1, text);
    ASSERT_EQ(link->ErrorCode, 0);
    // All five bytes are kept, the zero included, and the old "old" is replaced.
    EXPECT_EQ(text, std::string("AB\0CD", 5));
}

TEST_F(RequestTest, FailedTextRequestEmptiesTheOldText) {
    std::string text = "v 1.0";
    link->ReadSoftwareVersion(1, text);  // nobody answers
    // Silence ends the request with code 2, and the text is emptied rather than left stale.
    EXPECT_EQ(link->ErrorCode, 2);
    EXPECT_TRUE(text.empty());
}

TEST_F(RequestTest, DestinationTakesAsManyBytesAsTheReplyCarries) {
    TReplyData dest;
    dest.fill(0xEE);

    // Only the two delivered bytes are written. dest[2] and dest[3] keep 0xEE.
    answerWith({0x01, 0x02});  // 2 bytes for a 4-byte ask
    link->ReadRegisters(1, 0x22, dest, 4);
    ASSERT_EQ(link->ErrorCode, 0);
    EXPECT_EQ(dest[0], 0x01);
    EXPECT_EQ(dest[1], 0x02);
    EXPECT_EQ(dest[2], 0xEE);
    EXPECT_EQ(dest[3], 0xEE);

    Bytes full(96);
    for (std::size_t i = 0; i < full.size(); ++i) {
        full[i] = static_cast<std::uint8_t>(i + 1);
    }
    // All 96 bytes are copied, far beyond the 4 asked for, so a destination must be able to hold a
    // whole reply.
    answerWith(full);  // 96 bytes for a 4-byte ask
    link->ReadMemory(1, 0x0500, dest, 4);
    ASSERT_EQ(link->ErrorCode, 0);
    EXPECT_TRUE(std::equal(full.begin(), full.end(), dest.begin()));
}

TEST_F(RequestTest, EmptyOrFailedReplyLeavesTheDestinationAlone) {
    TReplyData dest;
    dest.fill(0xEE);
    TReplyData before = dest;

    answerWith({});
    link->ReadMemory(1, 0x0400, dest, 64);
    EXPECT_EQ(link->ErrorCode, 0);
    EXPECT_EQ(dest, before);

    // Flipping the last byte spoils the checksum, so the reply is refused with code 4 and nothing
    // reaches dest.
    line->onWrite = [](FakeLine& l, const Bytes& req, int) {
        auto f = frames::reply(req[1], req[3], req[4], {1, 2, 3, 4});
        f.back() ^= 0xFF;
        l.arrive(f);
    };
    link->ReadMemory(1, 0x0400, dest, 64);
    EXPECT_EQ(link->ErrorCode, 4);
    EXPECT_EQ(dest, before);
}

TEST(SwapBytes32, ReversesInPlace) {
    std::array<std::uint8_t, 4> v = {0x12, 0x34, 0x56, 0x78};
    SwapBytes32(v);
    EXPECT_EQ(v, (std::array<std::uint8_t, 4>{0x78, 0x56, 0x34, 0x12}));

    std::array<std::uint8_t, 4> be = {0x00, 0x00, 0x01, 0x00};
    SwapBytes32(be);
    std::uint32_t host = 0;
    std::memcpy(&host, be.data(), 4);
    EXPECT_EQ(host, 256u);  // little-endian hosts, as the program's targets are
}

TEST(DecodeWin1251, CyrillicAndSpecials) {
    // "ЛОРНИТ-16 № 42 ёЁ" in the Russian Windows code page.
    const std::string bytes = "\xCB\xCE\xD0\xCD\xC8\xD2-16 \xB9 42 \xB8\xA8";
    EXPECT_EQ(DecodeWin1251(bytes), QString::fromUtf8("ЛОРНИТ-16 № 42 ёЁ"));
    EXPECT_EQ(DecodeWin1251("\xE0\xFF"), QString::fromUtf8("ая"));
    EXPECT_EQ(DecodeWin1251(std::string("a\0b", 3)).size(), 3);
}
