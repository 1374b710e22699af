#pragma once

#include "platform/SafeFiles.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <optional>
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
    // Bytes the file held when the updater last stopped writing to it; none
    // while a transfer runs, or when one ended unseen (the updater was
    // killed). A file that grew past it was written to by someone else.
    std::optional<uint64_t> mWritten;

    // The most the file can hold and still be only what the updater wrote:
    // mWritten, or the release's size while that is not known (a transfer
    // is cut at the release's size). None when neither is known.
    std::optional<uint64_t> SizeBound() const
    {
        if (mWritten)
            return mWritten;
        if (mSize > 0)
            return mSize;
        return std::nullopt;
    }

    // Same permalink, size and checksums: the bytes on disk belong to it.
    bool IsSameRelease(const OwnedFile& other) const
    {
        return mSku == other.mSku && mPermalink == other.mPermalink && mSize == other.mSize &&
               mMd5 == other.mMd5 && mSha256 == other.mSha256;
    }
};

} // namespace UpdateManager
} // namespace Korvane
