#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace Korvane
{
namespace Delta
{

// Reads the decompressed bytes of one bzip2 stream held in memory (a block
// of a BSDIFF40 patch), exactly as many as asked for each time.
class BzipBlockReader
{
  public:
    explicit BzipBlockReader(std::string_view compressed);
    ~BzipBlockReader();
    BzipBlockReader(const BzipBlockReader&) = delete;
    BzipBlockReader& operator=(const BzipBlockReader&) = delete;

    // Fills `data` with the next `count` bytes. False when the stream is
    // corrupt or ends first (what was filled is then meaningless).
    bool Read(void* data, std::size_t count);

    // Whether the stream ends right here, whole (its end marker and CRC
    // read and right), with nothing after it in the block: what was read is
    // all there is, and none of it was cut off or altered.
    bool EndsHere();

  private:
    struct Stream;
    std::unique_ptr<Stream> mStream;
};

} // namespace Delta
} // namespace Korvane
