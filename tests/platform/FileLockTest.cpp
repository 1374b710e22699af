/*
 * Checks that a FileLock on a path is held by one object at a time, that the lock file it creates
 * is readable and writable by its owner only, that a move carries the hold, and that a symbolic
 * link at the path is refused rather than followed.
 */
#include "platform/FileLock.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <optional>

namespace
{
using Korvane::Platform::FileLock;
using Korvane::Testing::TempDirectory;
using namespace std::chrono_literals;
namespace fs = boost::filesystem;

TEST(FileLockTest, OneHolderAtATime)
{
    TempDirectory scratch;
    const fs::path path = scratch / "record.lock";
    std::optional<FileLock> first(std::in_place, path, 0ms);
    ASSERT_TRUE(first->IsHeld());
    EXPECT_EQ(fs::status(path).permissions(), fs::owner_read | fs::owner_write);
    // A second holder (another open of the file, as another process has)
    // waits its bound and goes without.
    EXPECT_FALSE(FileLock(path, 50ms).IsHeld());
    FileLock moved = std::move(*first);
    first.reset();
    EXPECT_TRUE(moved.IsHeld());
    EXPECT_FALSE(FileLock(path, 0ms).IsHeld());
    // Replacing the moved lock with an empty one releases it, so a fresh zero-wait attempt then
    // succeeds.
    moved = FileLock();
    EXPECT_TRUE(FileLock(path, 0ms).IsHeld());
}

TEST(FileLockTest, PlantedLinkIsNotFollowed)
{
    TempDirectory scratch;
    const fs::path target = scratch / "elsewhere";
    fs::create_symlink(target, scratch / "record.lock");
    EXPECT_FALSE(FileLock(scratch / "record.lock", 0ms).IsHeld());
    EXPECT_FALSE(fs::exists(target));
}
} // namespace
