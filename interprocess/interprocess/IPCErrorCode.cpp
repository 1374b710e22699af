/*
 * Maps each error code to a fixed text indexed by the enum's value, and builds a code's full
 * message as that text followed by the detail.
 */
#include "interprocess/IPCErrorCode.h"

#include <array>

namespace Korvane
{
namespace IPC
{
namespace
{
// Index 0 belongs to eIPCNoError; each later entry lines up with the enum value of the same
// number.
const std::array<const char*, 7> IPCErrorCodeMessages = {
    "",
    "Unknown error.",
    "Connection to server process failed. ",
    "Timeout while waiting for a reply.",
    "Another operation is in progress.",
    "Tried to receive a reply but not message was sent.",
    "The received message is malformed.",
};
} // namespace

const IPCErrorCode IPCErrorCode::ok(eIPCNoError, std::string());

IPCErrorCode::IPCErrorCode(IPCErrorCodeEnum code, const std::string& detail)
    : mCode(code), mDetail(detail)
{
}

std::string IPCErrorCode::GetErrorMessage() const
{
    return GetErrorMessage(mCode) + mDetail;
}

std::string IPCErrorCode::GetErrorMessage(IPCErrorCodeEnum code)
{
    const auto index = static_cast<int32_t>(code);
    // An integer cast to the enum may lie outside the table, so it gets empty text instead of an
    // out-of-range read.
    if (index < 1 || index >= static_cast<int32_t>(IPCErrorCodeMessages.size()))
        return std::string();
    return IPCErrorCodeMessages[static_cast<size_t>(index)];
}

} // namespace IPC
} // namespace Korvane
