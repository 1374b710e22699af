/*
 * Tests TrustedKeyStore::Load against temporary key directories and a compiled-in key line. The
 * tests cover which files become keys, how each rejected file is reported, symbolic links,
 * duplicate key ids and unreadable files. They also check that a store that could not read all its
 * keys still requires signatures, with the reason. Tests that depend on file modes run the load as
 * kNobody through RunAsUser when the process is root. This is because root opens files whatever
 * their mode.
 */
#include "TestKeys.h"

#include "support/SystemHelperSupport.h"
#include "support/TempDirectory.h"
#include "trust/TrustedKeyStore.h"

#include <boost/filesystem/operations.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

namespace fs = boost::filesystem;
using Korvane::Testing::kKnownKeyA;
using Korvane::Testing::kKnownKeyB;
using Korvane::Testing::kNobody;
using Korvane::Testing::PublicKeyFileText;
using Korvane::Testing::RunAsUser;
using Korvane::Testing::TempDirectory;
using Korvane::Testing::WriteFile;
using Korvane::Trust::MinisignPublicKey;
using Korvane::Trust::TrustedKeyStore;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
// value() throws if a known key fails to parse, so the test fails loudly instead of comparing
// against a made-up id.
MinisignPublicKey::KeyId IdOf(const Korvane::Testing::KnownKey& known)
{
    std::string error;
    return MinisignPublicKey::FromBase64(known.mBase64Line, error).value().mKeyId;
}

// Only a.pub and b.pub are well-formed. notes.txt is expected not to appear among the problems, so
// only .pub names are judged.
TEST(TrustedKeyStoreTest, LoadsGoodKeysAndReportsTheOthers)
{
    TempDirectory directory;
    WriteFile(directory / "a.pub", PublicKeyFileText(kKnownKeyA));
    WriteFile(directory / "b.pub", PublicKeyFileText(kKnownKeyB));
    WriteFile(directory / "broken.pub", "untrusted comment: x\nnot a key\n");
    // 5000 bytes is past the 4096-byte limit named in the expected problem below.
    WriteFile(directory / "huge.pub", std::string(5000, 'A'));
    WriteFile(directory / "notes.txt", "not a key and not a .pub");
    fs::create_directory(directory / "folder.pub");
    // Opening a FIFO for reading would wait for a writer forever.
    ASSERT_EQ(::mkfifo((directory / "fifo.pub").c_str(), 0600), 0);

    std::vector<std::string> problems;
    // An empty compiled-in key line means the directory alone supplies keys.
    const TrustedKeyStore store = TrustedKeyStore::Load(directory.Path(), "", &problems);
    EXPECT_EQ(store.Size(), 2u);
    EXPECT_NE(store.Find(IdOf(kKnownKeyA)), nullptr);
    EXPECT_NE(store.Find(IdOf(kKnownKeyB)), nullptr);
    // Sorted by name, each naming its file.
    ASSERT_EQ(problems.size(), 4u);
    EXPECT_THAT(problems[0], HasSubstr("broken.pub: public key is not base64"));
    EXPECT_THAT(problems[1], HasSubstr("fifo.pub: is not a regular file"));
    EXPECT_THAT(problems[2], HasSubstr("folder.pub: is not a regular file"));
    EXPECT_THAT(problems[3], HasSubstr("huge.pub: is over 4096 bytes"));
}

// Key B sits outside the keys directory under a non-.pub name, so B can reach the store only
// through the link.
TEST(TrustedKeyStoreTest, SymlinkedKeyIsNotFollowed)
{
    TempDirectory directory;
    WriteFile(directory / "elsewhere" / "planted.key", PublicKeyFileText(kKnownKeyB));
    fs::create_directory(directory / "keys");
    WriteFile(directory / "keys" / "a.pub", PublicKeyFileText(kKnownKeyA));
    fs::create_symlink(directory / "elsewhere" / "planted.key", directory / "keys" / "planted.pub");

    std::vector<std::string> problems;
    const TrustedKeyStore store = TrustedKeyStore::Load(directory / "keys", "", &problems);
    EXPECT_EQ(store.Size(), 1u);
    // The link is reported and skipped, not read, so B stays untrusted even though its target is a
    // valid key file.
    EXPECT_EQ(store.Find(IdOf(kKnownKeyB)), nullptr);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_THAT(problems[0], HasSubstr("planted.pub: is a symbolic link"));
}

// The compiled-in line (key A) and the directory (key B) add up to two keys, with no problems
// reported.
TEST(TrustedKeyStoreTest, CompiledInKeyJoinsTheDirectory)
{
    TempDirectory directory;
    WriteFile(directory / "b.pub", PublicKeyFileText(kKnownKeyB));
    std::vector<std::string> problems;
    const TrustedKeyStore store =
        TrustedKeyStore::Load(directory.Path(), kKnownKeyA.mBase64Line, &problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(store.Size(), 2u);
    EXPECT_NE(store.Find(IdOf(kKnownKeyA)), nullptr);

    // The same key in the directory as well counts once.
    WriteFile(directory / "a.pub", PublicKeyFileText(kKnownKeyA));
    // A null problems pointer is accepted. Size stays 2 because a.pub repeats the compiled-in key.
    EXPECT_EQ(TrustedKeyStore::Load(directory.Path(), kKnownKeyA.mBase64Line, nullptr).Size(), 2u);
}

// The line is a cut-off prefix of key A's line, so it does not parse. The missing directory adds
// no problem, which leaves exactly one.
TEST(TrustedKeyStoreTest, BrokenCompiledInKeyIsReported)
{
    std::vector<std::string> problems;
    const TrustedKeyStore store =
        TrustedKeyStore::Load("/nonexistent/keys", "RWRTgMIE4Kows", &problems);
    EXPECT_TRUE(store.Empty());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_THAT(problems[0], HasSubstr("compiled-in key: "));
}

// A directory that does not exist is not a problem. It just yields an empty store.
TEST(TrustedKeyStoreTest, MissingDirectoryHoldsNoKeys)
{
    TempDirectory directory;
    std::vector<std::string> problems;
    EXPECT_TRUE(TrustedKeyStore::Load(directory / "missing", "", &problems).Empty());
    EXPECT_TRUE(problems.empty());
}

TEST(TrustedKeyStoreTest, DifferentKeyUnderAKnownIdIsRefused)
{
    // Key B's bytes under key A's id: a second key must not hide behind an id.
    std::string error;
    auto impostor = MinisignPublicKey::FromBase64(kKnownKeyB.mBase64Line, error).value();
    impostor.mKeyId = IdOf(kKnownKeyA);
    // The key bytes are rebuilt by hand: the two-byte prefix, the borrowed id, then key B's bytes.
    std::vector<uint8_t> bytes{'E', 'd'};
    bytes.insert(bytes.end(), impostor.mKeyId.begin(), impostor.mKeyId.end());
    bytes.insert(bytes.end(), impostor.mKey.begin(), impostor.mKey.end());

    TempDirectory directory;
    WriteFile(directory / "a.pub", PublicKeyFileText(kKnownKeyA));
    // b.pub is written without the comment line. The expected problem is the id clash and not a
    // parse error, so a bare base64 line is expected to load.
    WriteFile(directory / "b.pub", Korvane::Testing::EncodeBase64(bytes) + "\n");
    std::vector<std::string> problems;
    const TrustedKeyStore store = TrustedKeyStore::Load(directory.Path(), "", &problems);
    EXPECT_EQ(store.Size(), 1u);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_THAT(problems[0], HasSubstr("already trusted with a different key"));
}

TEST(TrustedKeyStoreTest, UnreadableKeyIsReported)
{
    TempDirectory directory;
    WriteFile(directory / "a.pub", PublicKeyFileText(kKnownKeyA));
    ::chmod((directory / "a.pub").c_str(), 0);
    // Folds the outcome into one string: "no key" or "keys", then one line per problem. This lets
    // the result cross RunAsUser whole.
    const auto load = [&]
    {
        std::vector<std::string> problems;
        const bool empty = TrustedKeyStore::Load(directory.Path(), "", &problems).Empty();
        std::string outcome = empty ? "no key" : "keys";
        for (const std::string& problem : problems)
            outcome += "\n" + problem;
        return outcome;
    };
    // Root reads files whatever their mode: then an unprivileged user reads.
    ::chmod(directory.Path().c_str(), 0755);
    // The directory was made 0755 just above, so kNobody can still list it and only the file's
    // mode blocks the read.
    const std::string outcome = ::geteuid() == 0 ? RunAsUser(kNobody, load) : load();
    EXPECT_THAT(outcome, StartsWith("no key\n"));
    // Exactly one newline means the "no key" line plus a single problem.
    EXPECT_EQ(std::count(outcome.begin(), outcome.end(), '\n'), 1) << outcome;
    EXPECT_THAT(outcome, HasSubstr("a.pub: cannot be opened"));
}

// Signed mode fails closed: a key directory that cannot be listed, or a key
// that cannot be read or parsed, is a load failure, never "no key".
TEST(TrustedKeyStoreTest, KeysThatCannotAllBeReadKeepSignedModeWithTheReason)
{
    // mBreak damages a freshly made keys directory. mReason is a substring LoadFailure must
    // contain.
    struct Case
    {
        const char* mName;
        std::function<void(const fs::path& keys)> mBreak;
        const char* mReason;
    };
    // 0711 leaves the folder searchable but not listable. 0600 shuts kNobody out of a.pub. A
    // broken b.pub sits beside a readable a.pub.
    const Case cases[] = {
        {.mName = "the folder cannot be listed",
         .mBreak = [](const fs::path& keys) { ::chmod(keys.c_str(), 0711); },
         .mReason = "keys: cannot be listed"},
        {.mName = "a key cannot be read",
         .mBreak = [](const fs::path& keys) { ::chmod((keys / "a.pub").c_str(), 0600); },
         .mReason = "a.pub: cannot be opened"},
        {.mName = "a key does not parse",
         .mBreak = [](const fs::path& keys) { WriteFile(keys / "b.pub", "not a key\n"); },
         .mReason = "b.pub: "},
    };
    for (const Case& failure : cases)
    {
        SCOPED_TRACE(failure.mName);
        TempDirectory directory;
        const fs::path keys = directory / "keys";
        // The chmods below open everything to other users first, so only mBreak's change makes the
        // load fail.
        WriteFile(keys / "a.pub", PublicKeyFileText(kKnownKeyA));
        ::chmod(directory.Path().c_str(), 0755);
        ::chmod(keys.c_str(), 0755);
        ::chmod((keys / "a.pub").c_str(), 0644);
        failure.mBreak(keys);
        const auto load = [&]
        {
            // The prefix records whether signed mode held, then LoadFailure gives the reason text.
            const TrustedKeyStore store = TrustedKeyStore::Load(keys, "", nullptr);
            return std::string(store.RequiresSignatures() ? "signed: " : "unsigned: ") +
                   store.LoadFailure();
        };
        // Root reads whatever the modes say: an unprivileged user loads.
        const std::string outcome = ::geteuid() == 0 ? RunAsUser(kNobody, load) : load();
        // Every case must stay in signed mode. In the parse case this holds even though a.pub
        // itself loaded.
        EXPECT_THAT(outcome, StartsWith("signed: the trusted keys cannot all be read ("));
        EXPECT_THAT(outcome, HasSubstr(failure.mReason));
    }
}

// A loaded directory requires signatures with no failure text. A missing directory requires none
// and also has no failure text.
TEST(TrustedKeyStoreTest, KeysThatAllLoadHaveNoLoadFailure)
{
    TempDirectory directory;
    WriteFile(directory / "a.pub", PublicKeyFileText(kKnownKeyA));
    const TrustedKeyStore store = TrustedKeyStore::Load(directory.Path(), "", nullptr);
    EXPECT_TRUE(store.RequiresSignatures());
    EXPECT_EQ(store.LoadFailure(), "");
    const TrustedKeyStore none = TrustedKeyStore::Load(directory / "missing", "", nullptr);
    EXPECT_FALSE(none.RequiresSignatures());
    EXPECT_EQ(none.LoadFailure(), "");
}
} // namespace
