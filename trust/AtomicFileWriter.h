#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace Korvane
{
namespace Trust
{

// Replaces `directory`/`name` with `contents` so that a reader, a crash or a
// power cut sees either the old file or the new one whole: a fresh temporary
// file (0600, created exclusively, never through a symlink) in the same
// directory, written and synced, renamed over the name, then the directory
// synced. A symlink at the name is replaced, not followed. `directory` is
// created (0700) when missing. False, with `error`, on any failure; no
// temporary file is left behind.
bool WriteFileAtomically(const boost::filesystem::path& directory, const std::string& name,
                         const std::string& contents, std::string& error);

} // namespace Trust
} // namespace Korvane
