#pragma once

#include <boost/filesystem/path.hpp>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace Korvane
{
namespace Helper
{

// Makes install requests idempotent by their id: the first request with an
// id does the work; a retry with the same id (after a lost reply, from
// another connection, or after the helper was restarted) gets the first
// outcome and never does the work again. Outcomes are kept in `directory`,
// one small file per id, the oldest dropped beyond kMaxKept.
class RequestJournal
{
  public:
    static constexpr size_t kMaxKept = 256;

    explicit RequestJournal(boost::filesystem::path directory);

    // Whether `id` may name a request: 1 to 64 of [A-Za-z0-9_-]. Once takes
    // such ids (or several joined by "-").
    static bool IsValidId(const std::string& id);

    // The outcome of `work` for the first request with `id`; a request with
    // an id whose work is running waits for that outcome.
    std::string Once(const std::string& id, const std::function<std::string()>& work);

  private:
    std::optional<std::string> Recorded(const std::string& id) const;
    bool Record(const std::string& id, const std::string& outcome);
    void DropOldest() const;

    const boost::filesystem::path mDirectory;
    std::mutex mMutex;
    std::condition_variable mChanged;
    // Ids whose work is running now, and outcomes not yet on disk (or that
    // could not be written).
    std::map<std::string, std::optional<std::string>> mInFlight;
};

} // namespace Helper
} // namespace Korvane
