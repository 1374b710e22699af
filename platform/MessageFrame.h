#pragma once

#include "platform/OwnedDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Korvane
{
namespace Platform
{

// One typed entry of a message dictionary. Strings travel without a
// terminating NUL and must not contain one; data is any bytes; a descriptor
// travels beside the bytes (SCM_RIGHTS) and has no bytes of its own.
struct MessageValue
{
    enum class Type : uint8_t
    {
        String = 1,
        Data = 2,
        Descriptor = 3,
    };
    Type type = Type::Data;
    std::string bytes;
    // Only for Type::Descriptor; null in a dictionary just decoded from bytes
    // until the frame's descriptors are attached.
    std::shared_ptr<const OwnedDescriptor> descriptor;

    static MessageValue String(std::string text) { return {Type::String, std::move(text), {}}; }
    static MessageValue Data(std::string bytes) { return {Type::Data, std::move(bytes), {}}; }
    // Takes ownership of `fd`.
    static MessageValue Descriptor(int fd)
    {
        return {Type::Descriptor, std::string(), std::make_shared<const OwnedDescriptor>(fd)};
    }
    bool operator==(const MessageValue& other) const
    {
        return type == other.type && bytes == other.bytes;
    }
};

using MessageDictionary = std::map<std::string, MessageValue>;

// What a frame carries: a message that wants no answer, a request that
// wants one, or the answer to the oldest request still unanswered on the
// same connection (answers come back in request order).
enum class FrameKind : uint8_t
{
    Message = 0,
    Request = 1,
    Reply = 2,
};

// Wire format of one message, all integers big-endian:
//   u32 payload length, u8 frame kind, then the payload:
//   u32 entry count, then per entry: u8 type, u32 key length, key bytes,
//   u32 value length, value bytes.
// Keys are unique and non-empty. A descriptor entry has an empty value; its
// descriptors (in key order) travel as SCM_RIGHTS data with the frame's first
// bytes and with no other frame's. Bounds keep a hostile peer from making the
// reader allocate (or hold descriptors) without limit.
constexpr uint32_t kMaxFramePayload = 1024 * 1024;
constexpr uint32_t kMaxFrameEntries = 64;
constexpr uint32_t kMaxKeyLength = 256;
constexpr uint32_t kMaxFrameDescriptors = 4;
constexpr size_t kFrameHeaderSize = 5;

// The full frame (header and payload); empty when the dictionary breaks a
// bound (too many entries, key too long or empty, NUL in a string, payload
// too large, too many descriptors, a descriptor entry without one).
std::string EncodeFrame(const MessageDictionary& dictionary, FrameKind kind);

// The descriptors to send with a frame of `dictionary`, in key order.
std::vector<int> FrameDescriptors(const MessageDictionary& dictionary);

// Reads a kFrameHeaderSize-byte header; false when the announced length
// exceeds kMaxFramePayload or the kind is unknown.
bool DecodeFrameHeader(const unsigned char* header, uint32_t& payloadLength, FrameKind& kind);

// Parses one payload. False for any malformed payload: truncated or trailing
// bytes, unknown type, bounds broken, duplicate key, NUL in a string, a
// descriptor entry with bytes. Descriptor entries come out without their
// descriptor.
bool DecodeFramePayload(const std::string& payload, MessageDictionary& dictionary);

// Splits a byte stream into frames and gives each frame the descriptors that
// came with its bytes. A malformed frame poisons the stream: once Next has
// answered Malformed it always does, since the frame boundary can no longer
// be trusted. A frame whose descriptors do not match its descriptor entries
// in number is malformed.
class FrameAssembler
{
  public:
    enum class Result
    {
        Incomplete,
        Frame,
        Malformed,
    };

    // `descriptors` arrived with these bytes; the assembler owns them from
    // now on (and closes those it does not hand out).
    void Append(const char* bytes, size_t count, const std::vector<int>& descriptors = {});
    Result Next(MessageDictionary& dictionary, FrameKind& kind);

  private:
    struct DescriptorBatch
    {
        uint64_t streamOffset = 0;
        std::vector<std::shared_ptr<const OwnedDescriptor>> descriptors;
    };
    Result Poison();

    std::string mBuffer;
    // Stream offset of mBuffer's first byte.
    uint64_t mConsumed = 0;
    std::vector<DescriptorBatch> mBatches;
    size_t mQueuedDescriptors = 0;
    bool mPoisoned = false;
};

} // namespace Platform
} // namespace Korvane
