#pragma once

#include "resources/BackgroundDigest.h"

#include <gtest/gtest.h>

#include <string>

namespace Korvane
{
namespace Testing
{

// The digests a download can ask for, as a table of test cases: the MD5 alone
// (unsigned releases), the SHA-256 alone and both (signed ones).
struct DigestKindsCase
{
    const char* mName;
    UpdateManager::BackgroundDigest::Kinds mKinds;
};

inline auto EveryDigestKinds()
{
    return ::testing::Values(DigestKindsCase{"Md5", {true, false}},
                             DigestKindsCase{"Sha256Alone", {false, true}},
                             DigestKindsCase{"Both", {true, true}});
}

inline std::string DigestKindsName(const ::testing::TestParamInfo<DigestKindsCase>& info)
{
    return info.param.mName;
}

} // namespace Testing
} // namespace Korvane
