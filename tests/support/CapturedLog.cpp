#include "support/CapturedLog.h"

#include "basictools/logger/CLog.h"

namespace Korvane
{
namespace Testing
{

CapturedLog::CapturedLog(const std::string& channel)
{
    CSingleton<CLog>::destroyInstance();
    mCapture.emplace();
    CSingleton<CLog>::getInstance()->SetChannelLevels({{channel, eLogDebug}});
}

CapturedLog::~CapturedLog()
{
    if (mCapture)
        Release();
}

std::string CapturedLog::Release()
{
    // Destroying the log flushes its writer thread.
    CSingleton<CLog>::destroyInstance();
    std::string output = mCapture->Release();
    mCapture.reset();
    return output;
}

} // namespace Testing
} // namespace Korvane
