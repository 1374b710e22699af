#pragma once

#include "support/CapturedStdout.h"

#include <optional>
#include <string>

namespace Korvane
{
namespace Testing
{

// The log lines of one channel at debug level, captured from standard
// output: a fresh log from construction until Release().
class CapturedLog
{
  public:
    explicit CapturedLog(const std::string& channel);
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Ends the capture and returns what was written.
    std::string Release();

  private:
    std::optional<CapturedStdout> mCapture;
};

} // namespace Testing
} // namespace Korvane
