#pragma once

#include <cstddef>
#include <cstdint>

namespace Korvane
{
namespace Delta
{

// pread/pwrite of exactly `count` bytes, retried on EINTR and short
// transfers. False on an error or, for reads, on the end of the file.
bool ReadAt(int descriptor, void* data, std::size_t count, std::uint64_t offset);
bool WriteAt(int descriptor, const void* data, std::size_t count, std::uint64_t offset);

} // namespace Delta
} // namespace Korvane
