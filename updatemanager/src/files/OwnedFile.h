#pragma once

#include "platform/SafeFiles.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

namespace Korvane
{
namespace UpdateManager
{

// One file the updater created in the user's Downloads folder, and the
// release it holds (part of). Only such a file is ever resumed, overwritten
// or deleted by the updater.
struct OwnedFile
{
    boost::filesystem::path mPath;
    std::string mSku;
    std::string mPermalink;
    uint64_t mSize = 0;  // the release's announced size
    std::string mMd5;    // lower-case hex; empty when the release gives none
    std::string mSha256; // lower-case hex; empty when the release gives none
    // The file created at mPath: a file the user put there later under the
    // same name is another file.
    Platform::FileIdentity mIdentity;

    // Same permalink, size and checksums: the bytes on disk belong to it.
    bool IsSameRelease(const OwnedFile& other) const
    {
        return mSku == other.mSku && mPermalink == other.mPermalink && mSize == other.mSize &&
               mMd5 == other.mMd5 && mSha256 == other.mSha256;
    }
};

} // namespace UpdateManager
} // namespace Korvane
