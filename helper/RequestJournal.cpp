/*
 * Runs each id's work at most once and keeps its outcome. Once first looks at the ids in memory
 * under mMutex, then at the outcome file in mDirectory, and only then runs the work, outside the
 * lock. Record writes the outcome atomically and then trims the directory to kMaxKept files. An
 * outcome that cannot be written stays in mInFlight, and waiters on mChanged are woken after every
 * outcome.
 */
#include "RequestJournal.h"

#include "trust/AtomicFileWriter.h"
#include "trust/NoFollowFile.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <vector>

namespace fs = boost::filesystem;

namespace Korvane
{
namespace Helper
{
namespace
{
// Longer outcomes are cut to this size when written, and reads are capped at the same size.
constexpr size_t kMaxOutcomeSize = 4096;
} // namespace

RequestJournal::RequestJournal(fs::path directory) : mDirectory(std::move(directory)) {}

bool RequestJournal::IsValidId(const std::string& id)
{
    return !id.empty() && id.size() <= 64 &&
           std::all_of(id.begin(), id.end(),
                       [](char c)
                       {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '_';
                       });
}

std::optional<std::string> RequestJournal::Recorded(const std::string& id) const
{
    std::string error;
    // The reader's error text is dropped, so any failure to read counts as no outcome recorded
    // yet.
    return Trust::ReadRegularFileNoFollow(mDirectory / id, kMaxOutcomeSize, error);
}

bool RequestJournal::Record(const std::string& id, const std::string& outcome)
{
    std::string error;
    const bool written =
        Trust::WriteFileAtomically(mDirectory, id, outcome.substr(0, kMaxOutcomeSize), error);
    DropOldest();
    return written;
}

void RequestJournal::DropOldest() const
{
    boost::system::error_code ec;
    std::vector<std::pair<std::time_t, fs::path>> files;
    for (fs::directory_iterator it(mDirectory, ec), end; !ec && it != end; it.increment(ec))
        files.emplace_back(fs::last_write_time(it->path(), ec), it->path());
    if (files.size() <= kMaxKept)
        return;
    // The pairs sort by time, then by path, so the oldest files come first.
    std::sort(files.begin(), files.end());
    // Only the newest kMaxKept files stay: with 260 files, indices 0 to 3 are removed.
    for (size_t index = 0; index + kMaxKept < files.size(); ++index)
        fs::remove(files[index].second, ec);
}

std::string RequestJournal::Once(const std::string& id, const std::function<std::string()>& work)
{
    {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;)
        {
            const auto running = mInFlight.find(id);
            if (running == mInFlight.end())
                break;
            // An outcome held in memory answers at once. A nullopt value means the work is still
            // running, so this call waits.
            if (running->second)
                return *running->second;
            mChanged.wait(lock);
        }
        if (std::optional<std::string> recorded = Recorded(id))
            return *recorded;
        // The id is marked as running before the lock is released, so a concurrent Once with the
        // same id waits instead of running the work twice.
        mInFlight.emplace(id, std::nullopt);
    }
    // The work runs without the lock, so requests with other ids go on meanwhile.
    const std::string outcome = work();
    const bool recorded = Record(id, outcome);
    {
        // A recorded outcome is read back from disk; one that could not be
        // written stays in memory for as long as the helper runs.
        std::lock_guard<std::mutex> lock(mMutex);
        if (recorded)
            mInFlight.erase(id);
        else
            mInFlight[id] = outcome;
    }
    mChanged.notify_all();
    return outcome;
}

} // namespace Helper
} // namespace Korvane
