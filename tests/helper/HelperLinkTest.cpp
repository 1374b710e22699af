// The system helper runs as root: it holds the signed-answer check, the
// platform layer and the message channel, not the updater's engine. Its
// dynamic libraries show it: no HTTP, no TLS.
#include "platform/ProcessRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using namespace Korvane;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(HelperLinkTest, TheHelperLinksNeitherHttpNorTls)
{
    const std::string helper = std::string(UPDATER_BINARY_DIR) + "/bin/UpdaterHelper";
    const Platform::CapturedRun ldd = Platform::RunProcessCapturingOutput({"/usr/bin/ldd", helper});
    ASSERT_EQ(ldd.mExitStatus, 0) << ldd.mOutput;
    // What the trust library needs stays.
    EXPECT_THAT(ldd.mOutput, HasSubstr("libcrypto.so"));
    for (const char* library : {"libPocoNet", "libPocoNetSSL", "libssl.so", "libPocoJSON"})
        EXPECT_THAT(ldd.mOutput, Not(HasSubstr(library))) << library;
}
