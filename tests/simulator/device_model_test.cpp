// The simulated device on its own: what it answers, when it stays silent,
// how it cuts requests out of the byte stream, and how faults reshape replies.
#include "simulator/device_model.h"
#include "simulator/win1251.h"
#include "tests/support/frames.h"

#include "device_link/Umod07.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

namespace frames = lornit::test::frames;

using namespace lornit::sim;
using frames::Bytes;

namespace {

// Wraps a literal as std::string, so the escaped bytes compare with encodeWin1251's result as one
// string.
std::string text(const char* s) { return s; }

// Device at address 5 with values that can be told apart in the bytes: channel c counts 0x01020300
// + c, channel 16 sits just below the 32-bit wrap, and the status, limit switches and byte at
// 0x0600 each differ.
class DeviceModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        dev.update([](DeviceState& s) {
            s.address = 5;
            s.idText = "ID-7";
            s.versionText = "v1";
            for (std::size_t c = 0; c < 16; ++c) {
                s.counts[c] = 0x01020300u + static_cast<std::uint32_t>(c);
            }
            s.counts[15] = 0xFFFFFFFEu;
            s.status = {0x01, 0x00, 0x00, 0x80};
            s.limitSwitches = {0x00, 0x02, 0xFF, 0x01};
            s.byte0600 = 0x5A;
        });
    }

    // Feeds one request; the device's answer, or nothing when it is silent.
    std::optional<Transmission> ask(const Bytes& request) {
        const auto answers = dev.receive(request.data(), request.size());
        // Exactly one request must be cut from the bytes and its length must cover them all, so a
        // frame left half-read or merged with another fails here; the returned reply is empty when
        // the device stays silent.
        if (answers.size() != 1) {
            ADD_FAILURE() << "expected exactly one request to be recognised, got " << answers.size();
            return std::nullopt;
        }
        EXPECT_EQ(answers[0].requestLength, request.size());
        return answers[0].reply;
    }
    Bytes replyBytes(const Bytes& request) {
        const auto tx = ask(request);
        return tx ? tx->bytes : Bytes{};
    }

    DeviceModel dev;
};

}  // namespace

// Frames run start byte, address, its complement, command, sub-command, length, data, checksum,
// where the checksum is the complement of the sum's low byte: the request sums to 0x154 and ~0x54
// = 0xAB; the reply sums to 0x2D2 and ~0xD2 = 0x2D.
TEST(DeviceModelExample, IdentificationReplyMatchesTheProtocolExampleByteForByte) {
    DeviceModel dev;
    dev.update([](DeviceState& s) { s.idText = "abc"; });
    const Bytes request = {0x55, 0x01, 0xFE, 0x00, 0x00, 0x00, 0xAB};
    const auto answers = dev.receive(request.data(), request.size());
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].reply);
    EXPECT_EQ(answers[0].reply->bytes, (Bytes{0xAA, 0x01, 0xFE, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63, 0x2D}));
    // Without a fault each reply byte has zero extra silence, one entry per byte.
    EXPECT_EQ(answers[0].reply->silenceBeforeMs, std::vector<int>(10, 0));
}

TEST_F(DeviceModelTest, AnswersTheRequestsTheWindowSends) {
    const DeviceState s = dev.state();
    Bytes counts = frames::bigEndian({s.counts.begin(), s.counts.end()});
    // Requests are written out in full: command 0x00 reads a text chosen by the sub-command, 0x0F
    // reads memory with a 2-byte start and a count, 0x0C reads registers with a 1-byte start and a
    // count, so 04 00 40 asks 64 bytes from 0x0400.
    struct Case {
        const char* what;
        Bytes request;  // as the link puts them on the line
        Bytes reply;
    } cases[] = {
        {"id", {0x55, 0x05, 0xFA, 0x00, 0x00, 0x00, 0xAB}, frames::reply(5, 0x00, 0x00, {'I', 'D', '-', '7'})},
        {"version", {0x55, 0x05, 0xFA, 0x00, 0x01, 0x00, 0xAA}, frames::reply(5, 0x00, 0x01, {'v', '1'})},
        {"counts", {0x55, 0x05, 0xFA, 0x0F, 0x01, 0x03, 0x04, 0x00, 0x40, 0x54}, frames::reply(5, 0x0F, 0x01, counts)},
        {"limit switches", {0x55, 0x05, 0xFA, 0x0F, 0x01, 0x03, 0x05, 0x00, 0x04, 0x8F},
         frames::reply(5, 0x0F, 0x01, {0x00, 0x02, 0xFF, 0x01})},
        {"status", {0x55, 0x05, 0xFA, 0x0C, 0x01, 0x02, 0x22, 0x04, 0x76},
         frames::reply(5, 0x0C, 0x01, {0x01, 0x00, 0x00, 0x80})},
        {"byte 0x0600", frames::memoryRequest(5, 0x0600, 1), frames::reply(5, 0x0F, 0x01, {0x5A})},
    };
    // Each reply echoes the request's address, command and sub-command ahead of the data.
    for (const Case& c : cases) {
        EXPECT_EQ(replyBytes(c.request), c.reply) << c.what;
    }
    // The counts go out most significant byte first, channel 1 first.
    EXPECT_EQ(Bytes(counts.begin(), counts.begin() + 4), (Bytes{0x01, 0x02, 0x03, 0x00}));
    EXPECT_EQ(Bytes(counts.end() - 4, counts.end()), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
}

// The cases walk the map edges: counts at 0x0400 to 0x043F, limit switches at 0x0500 to 0x0503,
// one byte at 0x0600, status in registers 0x22 to 0x25, and zeros in the gaps between.
TEST_F(DeviceModelTest, ReadsAcrossTheEdgesOfTheMemoryAndRegisterMaps) {
    struct Case {
        const char* what;
        Bytes request;
        Bytes data;
    } cases[] = {
        {"before the counts", frames::memoryRequest(5, 0x03FE, 4), {0x00, 0x00, 0x01, 0x02}},
        {"end of the counts", frames::memoryRequest(5, 0x043E, 4), {0xFF, 0xFE, 0x00, 0x00}},
        {"limit switches and beyond", frames::memoryRequest(5, 0x0502, 4), {0xFF, 0x01, 0x00, 0x00}},
        {"up to 0x0600", frames::memoryRequest(5, 0x05FF, 2), {0x00, 0x5A}},
        {"address wraps", frames::memoryRequest(5, 0xFFFF, 2), {0x00, 0x00}},
        {"registers around the status", frames::registerRequest(5, 0x20, 8),
         {0x00, 0x00, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00}},
        {"nothing asked", frames::memoryRequest(5, 0x0400, 0), {}},
    };
    for (const Case& c : cases) {
        // The expected reply echoes bytes 3 and 4 of the request; from 0x043E the last two bytes
        // of channel 16, FF FE, are followed by zeros past 0x043F, and a read at 0xFFFF wraps to
        // 0x0000.
        const Bytes expected = frames::reply(5, c.request[3], c.request[4], c.data);
        EXPECT_EQ(replyBytes(c.request), expected) << c.what;
    }
    // More than one reply can carry: the device sends the most it may.
    const Bytes big = replyBytes(frames::memoryRequest(5, 0x0400, 200));
    // 200 bytes asked: the reply holds 96 data bytes, 103 in all, and its length byte says 96.
    ASSERT_EQ(big.size(), 96u + 7u);
    EXPECT_EQ(big[5], 96);
}

TEST_F(DeviceModelTest, StaysSilentForOtherAddressesBrokenFramesAndUnknownCommands) {
    // One frame broken by its checksum, the other by its address complement with the checksum
    // recomputed so that only the complement check fails.
    Bytes badChecksum = frames::idRequest(5);
    badChecksum.back() ^= 0x01;
    Bytes badComplement = frames::idRequest(5);
    badComplement[2] ^= 0x10;
    badComplement.back() = frames::withChecksum(Bytes(badComplement.begin(), badComplement.end() - 1)).back();

    // These three frames are well-formed, so receive yields an entry for each but no reply:
    // another address, an unknown command 0x07, and a memory read with a start but no count.
    EXPECT_FALSE(ask(frames::idRequest(6)));
    EXPECT_FALSE(ask(frames::request(5, 0x07, 0x01, {0x00})));
    EXPECT_FALSE(ask(frames::request(5, 0x0F, 0x01, {0x04, 0x00})));  // memory read without a count
    // Broken frames yield no entry at all and only raise rejectedFrames.
    EXPECT_TRUE(dev.receive(badChecksum.data(), badChecksum.size()).empty());
    EXPECT_TRUE(dev.receive(badComplement.data(), badComplement.size()).empty());

    // Every valid frame is logged, whoever it was for; broken ones are not.
    const auto log = dev.requests();
    // Three logged frames; two are addressed here, and requestCount counts both although neither
    // was answered.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].address, 6);
    EXPECT_FALSE(log[0].forThisDevice);
    EXPECT_EQ(log[0].kind, RequestKind::DeviceId);
    EXPECT_EQ(log[1].kind, RequestKind::Other);
    EXPECT_TRUE(log[1].forThisDevice);
    EXPECT_FALSE(log[1].answered);
    EXPECT_EQ(log[2].kind, RequestKind::Other);
    EXPECT_EQ(dev.requestCount(), 2) << "requests to this device";
    EXPECT_EQ(dev.rejectedFrames(), 2u);

    // The device is still in step with the stream afterwards.
    EXPECT_TRUE(ask(frames::idRequest(5)));
}

TEST_F(DeviceModelTest, LogRecordsTheRequestAsItCameOffTheLine) {
    // Address 128 shows the log keeps the address byte as received, 0x80, next to the raw frame
    // and the parsed start and count.
    dev.update([](DeviceState& s) { s.address = 128; });
    const Bytes req = frames::memoryRequest(128, 0x0500, 4);
    ASSERT_TRUE(ask(req));
    const auto log = dev.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].frame, req);
    EXPECT_EQ(log[0].address, 0x80);
    EXPECT_EQ(log[0].kind, RequestKind::ReadMemory);
    EXPECT_EQ(log[0].start, 0x0500);
    EXPECT_EQ(log[0].count, 4);
    EXPECT_TRUE(log[0].answered);
    dev.clearRequests();
    EXPECT_TRUE(dev.requests().empty());
}

// push returns the whole frames the given bytes complete; idle() is true when no partial frame is
// held.
TEST(RequestParser, CutsFramesOutOfAByteStream) {
    const Bytes a = frames::idRequest(1);
    const Bytes b = frames::registerRequest(1, 0x22, 4);
    struct Case {
        const char* what;
        std::vector<Bytes> pushes;
        std::vector<Bytes> frames;
    } cases[] = {
        {"junk ahead of a frame", {{0x00, 0xFF, 0x13}, a}, {a}},
        {"two frames in one piece", {[&] { Bytes s = a; s.insert(s.end(), b.begin(), b.end()); return s; }()}, {a, b}},
        // A 0x55 that is not followed by its complement is not a start.
        {"false start byte in the junk", {{0x55, 0x12, 0x00}, b}, {b}},
        {"length above 248", {{0x55, 0x01, 0xFE, 0x00, 0x00, 0xF9}, a}, {a}},
        {"frame split at every byte", [&] {
             // One push per byte, so the parser must carry its partial frame from push to push.
             std::vector<Bytes> one;
             for (const std::uint8_t x : b) one.push_back({x});
             return one;
         }(), {b}},
    };
    // A fresh parser per case; a length byte of 0xF9 = 249 is refused as a start and the scan goes
    // on to the real frame.
    for (const Case& c : cases) {
        RequestParser parser;
        std::vector<Bytes> found;
        for (const Bytes& p : c.pushes) {
            for (Bytes& f : parser.push(p.data(), p.size())) {
                found.push_back(f);
            }
        }
        EXPECT_EQ(found, c.frames) << c.what;
        // After each case nothing may be left half-held, junk and refused starts included.
        EXPECT_TRUE(parser.idle()) << c.what;
    }
}

TEST_F(DeviceModelTest, HalfAFrameIsForgottenWhenTheLineGoesIdle) {
    const Bytes req = frames::memoryRequest(5, 0x0400, 64);
    // Only 4 of the 10 request bytes arrive; lineIdle must drop them, or the full request that
    // follows would be read as their continuation.
    dev.receive(req.data(), 4);  // the rest never came
    dev.lineIdle();
    EXPECT_TRUE(ask(req));
}

TEST_F(DeviceModelTest, FaultsReshapeTheReply) {
    dev.update([](DeviceState& s) {
        s.address = 1;
        s.idText = "abc";
    });
    // The healthy identification reply from the example, which each fault reshapes.
    const Bytes good = {0xAA, 0x01, 0xFE, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63, 0x2D};
    const auto cat = [](Bytes x, const Bytes& y) {
        x.insert(x.end(), y.begin(), y.end());
        return x;
    };
    // What each fault sends: wrongChecksum turns 0x2D into 0xD2, wrongComplement puts 0xFF at byte
    // 2 and recomputes the checksum, lengthAbove96 claims 0x61 = 97 data bytes over three,
    // dataCount cuts or pads with zeros, cutAfter keeps the first bytes, junkBefore and trailing
    // add bytes around the frame, and gap and late change only timing.
    struct Case {
        const char* what;
        Fault fault;
        Bytes sent;
    } cases[] = {
        {"none", Fault{}, good},
        {"wrong checksum", faults::wrongChecksum(), {0xAA, 0x01, 0xFE, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63, 0xD2}},
        {"wrong complement", faults::wrongComplement(),
         frames::withChecksum({0xAA, 0x01, 0xFF, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63})},
        {"length above 96", faults::lengthAbove96(),
         frames::withChecksum({0xAA, 0x01, 0xFE, 0x00, 0x00, 0x61, 0x61, 0x62, 0x63})},
        {"fewer data bytes", faults::dataCount(2), frames::reply(1, 0, 0, {0x61, 0x62})},
        {"more data bytes", faults::dataCount(5), frames::reply(1, 0, 0, {0x61, 0x62, 0x63, 0x00, 0x00})},
        {"cut off", faults::cutAfter(4), {0xAA, 0x01, 0xFE, 0x00}},
        {"junk before", faults::junkBefore(3), cat({junkByte(0), junkByte(1), junkByte(2)}, good)},
        {"trailing bytes", faults::trailing({0x01, 0xAA}), cat(good, {0x01, 0xAA})},
        {"gap", faults::gap(5, 90), good},
        {"late", faults::late(150), good},
    };
    for (const Case& c : cases) {
        // Faults are cleared each round so one case's rule cannot shape the next.
        dev.clearFaults();
        dev.setFault(RequestKind::DeviceId, c.fault);
        const auto tx = ask(frames::idRequest(1));
        ASSERT_TRUE(tx) << c.what;
        EXPECT_EQ(tx->bytes, c.sent) << c.what;
        // Expected silences: zero per byte, the gap's milliseconds before byte gapBefore when it
        // is not negative, and the latency before byte 0; gap(5, 90) puts 90 ms before the sixth
        // byte.
        std::vector<int> silence(c.sent.size(), 0);
        if (c.fault.gapBefore >= 0) {
            silence[static_cast<std::size_t>(c.fault.gapBefore)] = c.fault.gapMs;
        }
        silence[0] += c.fault.latencyMs;
        EXPECT_EQ(tx->silenceBeforeMs, silence) << c.what;
        EXPECT_EQ(tx->uninterrupted, c.fault.latencyMs > 0) << c.what << ": only a late answer outlasts the next request";
    }

    dev.clearFaults();
    dev.setFault(RequestKind::DeviceId, faults::silent());
    EXPECT_FALSE(ask(frames::idRequest(1)));

    dev.clearFaults();
    // 300 junk bytes without 0xAA, so a reader never finds a reply start in them.
    dev.setFault(RequestKind::DeviceId, faults::endlessJunk(300));
    const auto junk = ask(frames::idRequest(1));
    ASSERT_TRUE(junk);
    EXPECT_EQ(junk->bytes.size(), 300u);
    EXPECT_EQ(std::count(junk->bytes.begin(), junk->bytes.end(), 0xAA), 0) << "never a start byte";
    std::set<std::uint8_t> distinct(junk->bytes.begin(), junk->bytes.end());
    EXPECT_GT(distinct.size(), 100u) << "varied, not one repeated byte";
}

TEST_F(DeviceModelTest, DataCountFaultReadsOnThroughMemory) {
    // The rule is keyed by kind and start address: a read at 0x0500 carries 96 bytes read on
    // through memory, the limit switches first.
    dev.setFault({RequestKind::ReadMemory, 0x0500}, faults::dataCount(96));
    const Bytes r = replyBytes(frames::memoryRequest(5, 0x0500, 4));
    ASSERT_EQ(r.size(), 96u + 7u);
    EXPECT_EQ(Bytes(r.begin() + 6, r.begin() + 10), (Bytes{0x00, 0x02, 0xFF, 0x01}));
    EXPECT_EQ(r[5], 96);

    // A second rule for 0x0400 cuts the 64-byte counts read to 62 data bytes.
    dev.setFault({RequestKind::ReadMemory, 0x0400}, faults::dataCount(62));
    EXPECT_EQ(replyBytes(frames::memoryRequest(5, 0x0400, 64))[5], 62);
}

TEST_F(DeviceModelTest, FaultRulesCountTheirOwnAttempts) {
    // A reply came and its checksum is right.
    const auto answered = [&](const Bytes& req) {
        const auto tx = ask(req);
        return tx && tx->bytes == frames::withChecksum(Bytes(tx->bytes.begin(), tx->bytes.end() - 1));
    };
    const Bytes id = frames::idRequest(5);
    const Bytes status = frames::registerRequest(5, 0x22, 4);
    const Bytes counts = frames::memoryRequest(5, 0x0400, 64);
    const Bytes x0600 = frames::memoryRequest(5, 0x0600, 1);

    // answerFrom 3 keeps identification silent for the first two attempts addressed to this
    // device; a request to another address is no attempt, so the third call here answers.
    dev.answerFrom(RequestKind::DeviceId, 3);
    EXPECT_FALSE(answered(id));
    EXPECT_TRUE(answered(status)) << "other kinds are not affected";
    EXPECT_FALSE(answered(frames::idRequest(9))) << "another device's request";
    EXPECT_FALSE(answered(id));
    EXPECT_TRUE(answered(id)) << "third attempt to this device";
    EXPECT_TRUE(answered(id));

    dev.clearFaults();
    // setFaultAt hits only the second register read counted by this rule.
    dev.setFaultAt(RequestKind::ReadRegisters, 2, faults::wrongChecksum());
    EXPECT_TRUE(answered(status));
    EXPECT_FALSE(answered(status));
    EXPECT_TRUE(answered(status));

    dev.clearFaults();
    // A rule on 0x0600 leaves reads at 0x0400 alone.
    dev.setFault({RequestKind::ReadMemory, 0x0600}, faults::silent());
    EXPECT_TRUE(answered(counts));
    EXPECT_FALSE(answered(x0600));
    EXPECT_TRUE(answered(counts));

    // The first rule whose attempt range holds its count decides.
    dev.clearFaults();
    // Rules are checked in the order set: the Any rule takes attempt 1 and silences it, and
    // attempt 2 falls through to the wrong-checksum rule.
    dev.setFaultAt(RequestKind::Any, 1, faults::silent());
    dev.setFault(RequestKind::DeviceId, faults::wrongChecksum());
    EXPECT_FALSE(ask(id));
    const auto second = ask(id);
    ASSERT_TRUE(second);
    EXPECT_NE(second->bytes.back(), frames::reply(5, 0, 0, {'I', 'D', '-', '7'}).back());

    // clearFaults removes this rule too before it can act.
    dev.setFaultFrom(RequestKind::ReadRegisters, 2, faults::silent());
    dev.clearFaults();
    EXPECT_TRUE(answered(status));
    EXPECT_TRUE(answered(id));
}

TEST(Pacing, ReplyBytesArriveAtLineSpeedAfterTheRequestAndTheTurnaround) {
    Transmission tx;
    tx.bytes = {0xAA, 0x01, 0xFE};
    tx.silenceBeforeMs = {0, 50, 0};
    // One byte takes 10 bit times, 10,000 / 9600 ≈ 1.042 ms; the first reply byte lands after the
    // 7-byte request, the 3 ms turnaround and its own byte time, 7 × 1.042 + 3 + 1.042 ≈ 11.33 ms,
    // and the second adds its 50 ms silence.
    const double byte9600 = 10'000.0 / 9600;
    const auto paced = arrivalTimesMs(tx, 7, Pacing{true, 9600, 3.0});
    ASSERT_EQ(paced.size(), 3u);
    EXPECT_NEAR(paced[0], 7 * byte9600 + 3.0 + byte9600, 1e-9);
    EXPECT_NEAR(paced[1], paced[0] + 50 + byte9600, 1e-9);
    EXPECT_NEAR(paced[2], paced[1] + byte9600, 1e-9);

    // At 19200 with no turnaround the first byte needs 8 byte times of 0.521 ms, ≈ 4.17 ms.
    const auto fast = arrivalTimesMs(tx, 7, Pacing{true, 19200, 0.0});
    EXPECT_NEAR(fast[0], 8 * 10'000.0 / 19200, 1e-9);

    // Unpaced, the times are only the running total of silences: 0, 50, 50.
    const auto unpaced = arrivalTimesMs(tx, 7, Pacing{false, 9600, 3.0});
    EXPECT_EQ(unpaced, (std::vector<double>{0, 50, 50})) << "only a fault's silence remains";
}

TEST(Win1251, EveryByteSurvivesTheLinksDecoderAndBack) {
    // Every byte value decoded by the link's DecodeWin1251, turned into UTF-8 and encoded again
    // must come back as the same single byte.
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        const QByteArray utf8 = DecodeWin1251(byte).toUtf8();
        EXPECT_EQ(encodeWin1251(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))), byte)
            << "byte " << b;
    }
}

TEST(Win1251, EncodesCyrillicAndRefusesWhatItCannotExpress) {
    // Cyrillic letters, the numero sign and ё each become one byte, and an embedded NUL is kept
    // when the length is given.
    EXPECT_EQ(encodeWin1251("ЛОРНИТ № 1ё"), text("\xCB\xCE\xD0\xCD\xC8\xD2 \xB9 1\xB8"));
    EXPECT_EQ(encodeWin1251(std::string_view("a\0b", 3)), std::string("a\0b", 3));
    // defaultIdText is held already encoded and must decode to the expected Cyrillic text.
    EXPECT_EQ(DecodeWin1251(defaultIdText()), QString::fromUtf8("ЛОРНИТ-16 зав. № 0042"));
    // Refused: a lone 0xFF, a lead byte with nothing after it, an overlong encoding, a UTF-16
    // surrogate, and characters outside the code page.
    for (const char* bad : {"\xFF", "\xD0", "\xC0\xAF", "\xED\xA0\x80", "中", "😀"}) {
        EXPECT_FALSE(encodeWin1251(bad)) << bad;
    }
}
