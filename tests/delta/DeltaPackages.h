#pragma once

// Two releases of a small product built with the real dpkg-deb, their
// payloads, and patches between them made with the real zstd and bsdiff
// tools, for the delta tests.

#include "support/TempDirectory.h"

#include <boost/filesystem/path.hpp>

#include <string>

namespace Korvane
{
namespace Testing
{

// Release 1 or 2 of the test product "korvane-delta": release 2 changes a
// binary-like file in a few places, adds a file and removes another.
// Built with `dpkg-deb -Z<compression> --build` ("xz", "gzip", "zstd",
// "none"); the same tree each time, so the tar bytes are the same whatever
// the compression. Returns the .deb's path, empty on failure.
boost::filesystem::path BuildRelease(int release, const std::string& compression,
                                     const boost::filesystem::path& workDirectory);

// `zstd -19 --long=31 --patch-from=OLD NEW` or `bsdiff OLD NEW PATCH`; the
// patch's path, empty on failure.
boost::filesystem::path MakeZstdPatch(const boost::filesystem::path& oldPayload,
                                      const boost::filesystem::path& newPayload,
                                      const boost::filesystem::path& workDirectory);
boost::filesystem::path MakeBsdiffPatch(const boost::filesystem::path& oldPayload,
                                        const boost::filesystem::path& newPayload,
                                        const boost::filesystem::path& workDirectory);

// Release 1 and release 2 with their payloads and both patches between
// them, all in `workDirectory`; `mOk` false (with the failing step in
// `mError`) when any step fails.
struct ReleasePair
{
    bool mOk = false;
    std::string mError;
    std::string mOldPayload;
    std::string mNewPayload;
    std::string mNewSha256;
    std::string mZstdPatch;
    std::string mBsdiffPatch;
};
ReleasePair MakeReleasePair(const boost::filesystem::path& workDirectory);

// Why the tools these tests drive are missing (empty when all are there).
std::string MissingDeltaTools();

} // namespace Testing
} // namespace Korvane
