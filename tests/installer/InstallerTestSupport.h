#pragma once

#include "support/PlatformStandIns.h"

#include <string>

namespace Korvane
{
namespace Testing
{

// Every test of this executable runs in one temp platform root with the
// stand-in tools (registered as a gtest environment).
std::string Volumes();

// Log lines of `channels` at debug level, written while `work` runs.
template <typename Work> std::string CaptureLog(Work work);

} // namespace Testing
} // namespace Korvane

#include "support/CapturedLog.h"

template <typename Work> std::string Korvane::Testing::CaptureLog(Work work)
{
    CapturedLog captured({{"install", eLogDebug}, {"update_manager", eLogDebug}});
    work();
    return captured.Release();
}
