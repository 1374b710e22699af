/*
 * Closes the owned descriptor when its owner is destroyed, if one is held.
 */
#include "platform/OwnedDescriptor.h"

#include <unistd.h>

namespace Korvane
{
namespace Platform
{

OwnedDescriptor::~OwnedDescriptor()
{
    if (mFd >= 0)
        close(mFd);
}

} // namespace Platform
} // namespace Korvane
