#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace Korvane
{
namespace Trust
{

// Reads a small regular file whole without following a symlink at its name
// (someone who can write the directory could plant one to make us read or
// hold open something else) and without blocking on a FIFO or device.
// nullopt for a symlink, anything but a regular file, a file over `maxSize`
// bytes or a read error, with `error` a phrase to put after the file's name
// ("is a symbolic link", "is over 4096 bytes", ...).
std::optional<std::string> ReadRegularFileNoFollow(const boost::filesystem::path& file,
                                                   std::size_t maxSize, std::string& error);

} // namespace Trust
} // namespace Korvane
