#include "support/CapturedLog.h"

namespace Korvane
{
namespace Testing
{

CapturedLog::CapturedLog(const std::string& channel)
    : CapturedLog(CLog::ChannelLevels{{channel, eLogDebug}})
{
}

CapturedLog::CapturedLog(std::initializer_list<CLog::ChannelLevels::value_type> levels)
    : CapturedLog(CLog::ChannelLevels(levels))
{
}

CapturedLog::CapturedLog(const CLog::ChannelLevels& levels)
{
    CSingleton<CLog>::destroyInstance();
    mCapture.emplace();
    // Before any worker thread logs: the channel table has no lock.
    CSingleton<CLog>::getInstance()->SetChannelLevels(levels);
}

CapturedLog::~CapturedLog()
{
    Release();
}

std::string CapturedLog::Release()
{
    if (!mCapture)
        return {};
    // Destroying the log flushes its writer thread.
    CSingleton<CLog>::destroyInstance();
    std::string output = mCapture->Release();
    mCapture.reset();
    return output;
}

} // namespace Testing
} // namespace Korvane
