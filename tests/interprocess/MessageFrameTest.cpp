/*
 * Exercises the frame codec and the stream assembler. EncodeFrame turns a MessageDictionary and a
 * FrameKind into a header followed by a payload. DecodeFrameHeader reads a kFrameHeaderSize-byte
 * header back into a payload length and a kind, and DecodeFramePayload rebuilds the dictionary
 * from the bytes after the header. The tests check round trips, and that encoding returns an empty
 * string when a dictionary breaks a limit. They also check that decoding refuses damaged payloads
 * and leaves its output empty, and that FrameAssembler cuts a byte stream into frames but, once it
 * reports Malformed, also refuses valid frames appended later.
 */
#include "platform/MessageFrame.h"

#include <gtest/gtest.h>

#include <string>

using namespace Korvane::Platform;

namespace
{
MessageDictionary Request()
{
    // The data value holds six bytes with a NUL inside; passing the length keeps the NUL and the
    // byte after it, where the constructor would otherwise stop at the NUL.
    return {{"source", MessageValue::String("updater")},
            {"message", MessageValue::Data(std::string("run \0x", 6))}};
}

// Strips the header so the remainder can go straight to DecodeFramePayload.
std::string Payload(const std::string& frame)
{
    return frame.substr(kFrameHeaderSize);
}
} // namespace

TEST(MessageFrameTest, RoundTripsTypedEntries)
{
    const std::string frame = EncodeFrame(Request(), FrameKind::Request);
    ASSERT_FALSE(frame.empty());
    uint32_t length = 0;
    FrameKind kind = FrameKind::Message;
    ASSERT_TRUE(
        DecodeFrameHeader(reinterpret_cast<const unsigned char*>(frame.data()), length, kind));
    // The header's length counts only the payload, not the header itself.
    EXPECT_EQ(length, frame.size() - kFrameHeaderSize);
    EXPECT_EQ(kind, FrameKind::Request);
    MessageDictionary decoded;
    ASSERT_TRUE(DecodeFramePayload(Payload(frame), decoded));
    // Equality covers both entries, so the NUL inside the data value must survive the trip.
    EXPECT_EQ(decoded, Request());
}

TEST(MessageFrameTest, RefusesDictionariesBreakingBounds)
{
    MessageDictionary tooMany;
    // Running to <= inserts kMaxFrameEntries + 1 distinct keys, one over the limit.
    for (uint32_t index = 0; index <= kMaxFrameEntries; ++index)
        tooMany.emplace(std::string("k").append(std::to_string(index)), MessageValue::Data("v"));
    // Each case breaks one rule: too many entries, a key one byte too long, an empty key, a string
    // value holding a NUL (a data value may hold one, as Request shows), and a data value whose
    // bytes alone fill the payload limit before the key's bytes are added.
    const MessageDictionary cases[] = {
        tooMany,
        {{std::string(kMaxKeyLength + 1, 'k'), MessageValue::Data("v")}},
        {{"", MessageValue::Data("v")}},
        {{"s", MessageValue::String(std::string("a\0b", 3))}},
        {{"big", MessageValue::Data(std::string(kMaxFramePayload, 'x'))}},
    };
    // An empty result is how the encoder reports a refusal.
    for (const MessageDictionary& dictionary : cases)
        EXPECT_TRUE(EncodeFrame(dictionary, FrameKind::Message).empty());
}

TEST(MessageFrameTest, RejectsMalformedPayloads)
{
    // A valid payload to damage in several ways.
    const std::string good = Payload(EncodeFrame(Request(), FrameKind::Request));
    std::string badType = good;
    // Overwrites one byte of the valid payload with a value the decoder must reject.
    badType[4] = 9;
    // Builds a payload that repeats its only entry: byte 3 is set to 2 and every byte after the
    // first four is appended again, so key "a" appears twice.
    std::string duplicate =
        Payload(EncodeFrame({{"a", MessageValue::Data("1")}}, FrameKind::Message));
    duplicate[3] = 2;
    duplicate += duplicate.substr(4);
    // Cases: empty input, one byte short, one trailing byte, the overwritten byte, two raw byte
    // strings, and the repeated key.
    const std::string cases[] = {
        "",        good.substr(0, good.size() - 1),    good + "x",
        badType,   std::string("\xff\xff\xff\xff", 4), std::string("\0\0\0\1\1\xff\xff\xff\xff", 9),
        duplicate,
    };
    for (const std::string& payload : cases)
    {
        // Starts non-empty so the test also proves that a failed decode clears its output instead
        // of leaving stale entries.
        MessageDictionary decoded{{"stale", MessageValue::Data("x")}};
        // The size in the message tells which case failed.
        EXPECT_FALSE(DecodeFramePayload(payload, decoded)) << payload.size();
        EXPECT_TRUE(decoded.empty());
    }
}

TEST(MessageFrameTest, HeaderRefusesOversizedLengthAndUnknownKind)
{
    // Both arrays are exactly one header long; per the test name, the first must fail on its
    // length and the second on its kind.
    const unsigned char oversized[kFrameHeaderSize] = {0x00, 0x10, 0x00, 0x01, 0x00};
    const unsigned char unknownKind[kFrameHeaderSize] = {0, 0, 0, 4, 7};
    uint32_t length = 0;
    FrameKind kind = FrameKind::Message;
    EXPECT_FALSE(DecodeFrameHeader(oversized, length, kind));
    EXPECT_FALSE(DecodeFrameHeader(unknownKind, length, kind));
}

TEST(MessageFrameTest, AssemblerSplitsAStreamByteByByteAndStaysPoisoned)
{
    // Two frames back to back, fed one byte at a time so that every split point inside headers and
    // payloads is crossed.
    const std::string stream =
        EncodeFrame(Request(), FrameKind::Request) +
        EncodeFrame({{"message", MessageValue::Data("ok")}}, FrameKind::Reply);
    FrameAssembler assembler;
    int frames = 0;
    MessageDictionary dictionary;
    FrameKind kind = FrameKind::Message;
    for (char byte : stream)
    {
        assembler.Append(&byte, 1);
        // Next is drained after each byte; it returns Frame only once a whole frame has arrived,
        // and the loop stops on any other result.
        while (assembler.Next(dictionary, kind) == FrameAssembler::Result::Frame)
            ++frames;
    }
    EXPECT_EQ(frames, 2);
    // dictionary and kind hold the last frame taken, which is the reply.
    EXPECT_EQ(kind, FrameKind::Reply);
    EXPECT_EQ(dictionary.at("message").bytes, "ok");

    const std::string garbage = "\xff\xff\xff\xff\x01garbage";
    assembler.Append(garbage.data(), garbage.size());
    // Bytes that cannot begin a valid frame make Next report Malformed.
    EXPECT_EQ(assembler.Next(dictionary, kind), FrameAssembler::Result::Malformed);
    assembler.Append(stream.data(), stream.size());
    // Even a valid stream appended afterwards is not read: the assembler stays in the malformed
    // state.
    EXPECT_EQ(assembler.Next(dictionary, kind), FrameAssembler::Result::Malformed);
}
