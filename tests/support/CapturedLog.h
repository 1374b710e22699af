#pragma once

#include "basictools/logger/CLog.h"
#include "support/CapturedStdout.h"

#include <initializer_list>
#include <optional>
#include <string>

namespace Korvane
{
namespace Testing
{

// The log lines of the given channels, captured from standard output: a
// fresh log from construction until Release() (or destruction). The log
// starts before the capture so that nothing an earlier log still holds lands
// in this one's output.
class CapturedLog
{
  public:
    // One channel at debug level.
    explicit CapturedLog(const std::string& channel);
    explicit CapturedLog(const CLog::ChannelLevels& levels);
    // So that a table written in place, `CapturedLog log({{"web", eLogInfo}})`,
    // is not taken for a CapturedLog to copy.
    CapturedLog(std::initializer_list<CLog::ChannelLevels::value_type> levels);
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Ends the capture (destroying the log drains its writer thread first)
    // and returns what was written. Later calls return an empty text.
    std::string Release();

  private:
    std::optional<CapturedStdout> mCapture;
};

} // namespace Testing
} // namespace Korvane
