/*
 * Turns a MessageDictionary into a length-prefixed frame and back, enforcing bounds on entry
 * count, key length, payload size and descriptor count. EncodeFrame builds the payload first so
 * that its length can head the frame. FrameDescriptors lists the descriptors to send beside it, in
 * the same key order the map iterates. On the receiving side, FrameAssembler buffers stream bytes
 * together with the descriptor batches that arrived at each stream offset. Next cuts one frame off
 * with DecodeFrameHeader and DecodeFramePayload, then gives the batches that fall inside that
 * frame to its descriptor entries in key order; a malformed frame poisons the assembler for good.
 */
#include "platform/MessageFrame.h"

#include <unistd.h>

namespace Korvane
{
namespace Platform
{
namespace
{
// Most significant byte first: 0x01020304 appends the bytes 01 02 03 04.
void AppendU32(std::string& out, uint32_t value)
{
    out.push_back(static_cast<char>((value >> 24) & 0xff));
    out.push_back(static_cast<char>((value >> 16) & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

uint32_t ReadU32(const unsigned char* bytes)
{
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

// Cursor over a borrowed payload, which must outlive the reader; each read checks Remaining first
// and advances the offset only on success.
class PayloadReader
{
  public:
    explicit PayloadReader(const std::string& payload) : mPayload(payload) {}

    bool ReadU32Value(uint32_t& value)
    {
        if (Remaining() < 4)
            return false;
        value = ReadU32(reinterpret_cast<const unsigned char*>(mPayload.data() + mOffset));
        mOffset += 4;
        return true;
    }
    bool ReadByte(uint8_t& value)
    {
        if (Remaining() < 1)
            return false;
        value = static_cast<uint8_t>(mPayload[mOffset++]);
        return true;
    }
    bool ReadBytes(uint32_t length, std::string& out)
    {
        // Checking against Remaining before assigning means an announced length such as 0xFFFFFFFF
        // fails here instead of allocating.
        if (Remaining() < length)
            return false;
        out.assign(mPayload, mOffset, length);
        mOffset += length;
        return true;
    }
    // Every advance is checked first, so mOffset never passes size and this cannot wrap.
    size_t Remaining() const { return mPayload.size() - mOffset; }

  private:
    const std::string& mPayload;
    size_t mOffset = 0;
};

// Bytes 0 and 4 and above are refused, so the later cast to Type always yields one of the three
// enumerators.
bool IsValidType(uint8_t type)
{
    return type == static_cast<uint8_t>(MessageValue::Type::String) ||
           type == static_cast<uint8_t>(MessageValue::Type::Data) ||
           type == static_cast<uint8_t>(MessageValue::Type::Descriptor);
}

bool IsValidEntry(const std::string& key, const MessageValue& value)
{
    if (key.empty() || key.size() > kMaxKeyLength)
        return false;
    // Descriptor entries must carry no bytes; only strings are scanned for NUL, while Data may
    // hold any byte.
    if (value.type == MessageValue::Type::Descriptor)
        return value.bytes.empty();
    return value.type != MessageValue::Type::String || value.bytes.find('\0') == std::string::npos;
}

size_t CountDescriptorEntries(const MessageDictionary& dictionary)
{
    size_t count = 0;
    for (const auto& entry : dictionary)
        if (entry.second.type == MessageValue::Type::Descriptor)
            ++count;
    return count;
}
} // namespace

// Map iteration is key order, the same order Next uses to assign received descriptors, so both
// sides pair descriptors with entries by key.
std::vector<int> FrameDescriptors(const MessageDictionary& dictionary)
{
    std::vector<int> descriptors;
    for (const auto& entry : dictionary)
        if (entry.second.type == MessageValue::Type::Descriptor && entry.second.descriptor)
            descriptors.push_back(entry.second.descriptor->Get());
    return descriptors;
}

std::string EncodeFrame(const MessageDictionary& dictionary, FrameKind kind)
{
    // Counts are checked before any bytes are built.
    if (dictionary.size() > kMaxFrameEntries ||
        CountDescriptorEntries(dictionary) > kMaxFrameDescriptors)
        return std::string();
    std::string payload;
    AppendU32(payload, static_cast<uint32_t>(dictionary.size()));
    for (const auto& [key, value] : dictionary)
    {
        if (!IsValidEntry(key, value) || value.bytes.size() > kMaxFramePayload)
            return std::string();
        if (value.type == MessageValue::Type::Descriptor &&
            (!value.descriptor || value.descriptor->Get() < 0))
            return std::string();
        payload.push_back(static_cast<char>(value.type));
        AppendU32(payload, static_cast<uint32_t>(key.size()));
        payload += key;
        AppendU32(payload, static_cast<uint32_t>(value.bytes.size()));
        payload += value.bytes;
        // The running total catches what the per-value check cannot: two 600 KiB values each pass
        // that check, but the second pushes the payload past 1 MiB.
        if (payload.size() > kMaxFramePayload)
            return std::string();
    }
    std::string frame;
    frame.reserve(kFrameHeaderSize + payload.size());
    // Header is the 4-byte payload length then the kind byte, 5 bytes in all; the length excludes
    // the header.
    AppendU32(frame, static_cast<uint32_t>(payload.size()));
    frame.push_back(static_cast<char>(kind));
    frame += payload;
    return frame;
}

bool DecodeFrameHeader(const unsigned char* header, uint32_t& payloadLength, FrameKind& kind)
{
    payloadLength = ReadU32(header);
    const uint8_t kindByte = header[4];
    // Valid kinds are 0 to 2, relying on Reply being the highest enumerator.
    if (kindByte > static_cast<uint8_t>(FrameKind::Reply))
        return false;
    kind = static_cast<FrameKind>(kindByte);
    return payloadLength <= kMaxFramePayload;
}

bool DecodeFramePayload(const std::string& payload, MessageDictionary& dictionary)
{
    // Cleared first, so every false return leaves the dictionary empty.
    dictionary.clear();
    if (payload.size() > kMaxFramePayload)
        return false;
    PayloadReader reader(payload);
    uint32_t count = 0;
    if (!reader.ReadU32Value(count) || count > kMaxFrameEntries)
        return false;
    for (uint32_t index = 0; index < count; ++index)
    {
        uint8_t type = 0;
        uint32_t keyLength = 0;
        uint32_t valueLength = 0;
        std::string key;
        MessageValue value;
        // Short-circuit order checks keyLength against its bound before ReadBytes, so no key
        // longer than kMaxKeyLength is copied.
        if (!reader.ReadByte(type) || !IsValidType(type) || !reader.ReadU32Value(keyLength) ||
            keyLength > kMaxKeyLength || !reader.ReadBytes(keyLength, key) ||
            !reader.ReadU32Value(valueLength) || !reader.ReadBytes(valueLength, value.bytes))
        {
            dictionary.clear();
            return false;
        }
        value.type = static_cast<MessageValue::Type>(type);
        // A false second from emplace means a duplicate key, which is refused rather than
        // overwritten.
        if (!IsValidEntry(key, value) ||
            !dictionary.emplace(std::move(key), std::move(value)).second)
        {
            dictionary.clear();
            return false;
        }
    }
    // Bytes left after the last entry make the frame malformed.
    if (reader.Remaining() != 0 || CountDescriptorEntries(dictionary) > kMaxFrameDescriptors)
    {
        dictionary.clear();
        return false;
    }
    return true;
}

// The batch records the stream offset of the first byte appended now: with mConsumed 100 and 20
// bytes buffered, these descriptors belong to offset 120. They are wrapped before the poison check
// so that dropped ones are still closed.
void FrameAssembler::Append(const char* bytes, size_t count, const std::vector<int>& descriptors)
{
    DescriptorBatch batch;
    batch.streamOffset = mConsumed + mBuffer.size();
    for (int fd : descriptors)
        batch.descriptors.push_back(std::make_shared<const OwnedDescriptor>(fd));
    if (mPoisoned)
        return; // the batch goes out of scope: its descriptors are closed
    mBuffer.append(bytes, count);
    if (batch.descriptors.empty())
        return;
    // Bytes that came without descriptors add no batch.
    mQueuedDescriptors += batch.descriptors.size();
    mBatches.push_back(std::move(batch));
    // Descriptors no frame can claim would pile up open in this process.
    if (mQueuedDescriptors > 2 * kMaxFrameDescriptors)
        Poison();
}

// Drops the buffer and the batches, closing descriptors held only there; afterwards Append
// discards its input and Next answers Malformed.
FrameAssembler::Result FrameAssembler::Poison()
{
    mPoisoned = true;
    mBuffer.clear();
    mBatches.clear();
    mQueuedDescriptors = 0;
    return Result::Malformed;
}

FrameAssembler::Result FrameAssembler::Next(MessageDictionary& dictionary, FrameKind& kind)
{
    if (mPoisoned)
        return Result::Malformed;
    if (mBuffer.size() < kFrameHeaderSize)
        return Result::Incomplete;
    uint32_t length = 0;
    if (!DecodeFrameHeader(reinterpret_cast<const unsigned char*>(mBuffer.data()), length, kind))
        return Poison();
    // Safe subtraction: the buffer already holds at least kFrameHeaderSize bytes.
    if (mBuffer.size() - kFrameHeaderSize < length)
        return Result::Incomplete;
    const std::string payload = mBuffer.substr(kFrameHeaderSize, length);
    // Stream offset just past this frame, kept in 64 bits.
    const uint64_t frameEnd = mConsumed + kFrameHeaderSize + length;
    mBuffer.erase(0, kFrameHeaderSize + length);
    mConsumed = frameEnd;
    if (!DecodeFramePayload(payload, dictionary))
        return Poison();

    // The descriptors that arrived with this frame's bytes, in order.
    std::vector<std::shared_ptr<const OwnedDescriptor>> received;
    // A batch belongs to this frame when it starts before frameEnd: for a frame covering offsets
    // 100 to 149, batches at 100 and 130 are taken and one at 150 stays.
    while (!mBatches.empty() && mBatches.front().streamOffset < frameEnd)
    {
        for (auto& descriptor : mBatches.front().descriptors)
            received.push_back(std::move(descriptor));
        // Keeps the count in step with the limit that Append enforces.
        mQueuedDescriptors -= mBatches.front().descriptors.size();
        mBatches.erase(mBatches.begin());
    }
    size_t next = 0;
    for (auto& entry : dictionary)
    {
        if (entry.second.type != MessageValue::Type::Descriptor)
            continue;
        // More descriptor entries than received descriptors.
        if (next >= received.size())
        {
            dictionary.clear();
            return Poison();
        }
        entry.second.descriptor = received[next++];
    }
    // Leftover descriptors are also malformed; received then goes out of scope, closing them.
    if (next != received.size())
    {
        dictionary.clear();
        return Poison();
    }
    return Result::Frame;
}

} // namespace Platform
} // namespace Korvane
