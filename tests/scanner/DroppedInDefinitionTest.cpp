/*
 * Tests how the Scanner gathers product definitions under a root. It reads
 * etc/updater/products.json and each plain *.json file in etc/updater/products.d, and finds
 * products through dpkg rules against a status file the fixture writes. Each package there is
 * installed with version "1.0-" plus its name, so a result shows which rule found it. Links,
 * hidden files, folders, other extensions, broken JSON and oversized files are skipped. When a SKU
 * is defined more than once, the first rule that finds a version decides, and products.json is
 * read before products.d.
 */
#include "scanner/Scanner.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <map>
#include <string>

using Korvane::Testing::ScopedEnvironment;
using Korvane::Testing::TempDirectory;
using Korvane::Testing::WriteFile;
using Korvane::UpdateManager::InstalledProductSources;
using Korvane::UpdateManager::Scanner;

namespace fs = boost::filesystem;

namespace
{

// One product found by a "dpkg" rule on the fixture's status file.
std::string Definition(const std::string& sku, const std::string& package)
{
    // Built by plain concatenation with no escaping. The SKU also serves as the product name.
    return R"({"scanner": [{"name": ")" + sku + R"(", "sku": ")" + sku +
           R"(", "rules": [{"dpkg": ")" + package + R"("}]}]})";
}

class DroppedInDefinitionTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // One installed paragraph per package, each ended by a blank line; "gamma", for example,
        // gets version "1.0-gamma".
        std::string status;
        for (const char* package : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"})
            status += std::string("Package: ") + package +
                      "\nStatus: install ok installed\nVersion: 1.0-" + package + "\n\n";
        WriteFile(mRoot / "var/lib/dpkg/status", status);
    }

    fs::path Etc() const { return mRoot / "etc/updater"; }

    // Passes a definition path that does not exist, so only definitions under the root count.
    std::map<std::string, std::string> ScanAll() const
    {
        const Scanner scanner(fs::path("/nonexistent/scanner.json"),
                              InstalledProductSources::UnderRoot(mRoot.Path().string()));
        return scanner.Scan();
    }

    ScopedEnvironment mNoLogConfig{"UPDATER_LOG", std::nullopt};
    TempDirectory mRoot;
    // A directory outside the root, used only as the target of links.
    TempDirectory mElsewhere;
};

} // namespace

TEST_F(DroppedInDefinitionTest, WithoutDefinitionsNothingIsFound)
{
    // With an empty own path and nothing under etc/updater, the scanner reports that it is not
    // initialized and Scan returns an empty map.
    const Scanner scanner(fs::path(), InstalledProductSources::UnderRoot(mRoot.Path().string()));
    EXPECT_FALSE(scanner.IsInitialized());
    EXPECT_TRUE(scanner.Scan().empty());
}

TEST_F(DroppedInDefinitionTest, ReadsProductsJsonAndEachMakersFile)
{
    WriteFile(Etc() / "products.json", Definition("a", "alpha"));
    WriteFile(Etc() / "products.d/beta.json", Definition("b", "beta"));
    // Comments are allowed, as in every scanner definition.
    WriteFile(Etc() / "products.d/gamma.json", "// the gamma maker\n" + Definition("c", "gamma"));
    const Scanner scanner(fs::path(), InstalledProductSources::UnderRoot(mRoot.Path().string()));
    EXPECT_TRUE(scanner.IsInitialized());
    EXPECT_EQ(scanner.Scan(), (std::map<std::string, std::string>{
                                  {"a", "1.0-alpha"}, {"b", "1.0-beta"}, {"c", "1.0-gamma"}}));
}

TEST_F(DroppedInDefinitionTest, SkipsWhatIsNotAPlainJsonFileOfItsOwn)
{
    WriteFile(Etc() / "products.d/good.json", Definition("good", "alpha"));
    // A link to a definition elsewhere, and a link as products.json.
    WriteFile(mElsewhere / "planted.json", Definition("planted", "beta"));
    fs::create_symlink(mElsewhere / "planted.json", Etc() / "products.d/planted.json");
    fs::create_symlink(mElsewhere / "planted.json", Etc() / "products.json");
    // Not "*.json", hidden, a folder, not JSON, too large.
    WriteFile(Etc() / "products.d/notes.txt", Definition("text", "gamma"));
    WriteFile(Etc() / "products.d/.hidden.json", Definition("hidden", "gamma"));
    fs::create_directories(Etc() / "products.d/folder.json");
    WriteFile(Etc() / "products.d/broken.json", "{\"scanner\": [");
    // The definition plus kMaxDefinitionSize spaces is always longer than the limit, so this
    // otherwise valid file is refused by size alone.
    WriteFile(Etc() / "products.d/large.json",
              Definition("large", "delta") + std::string(Scanner::kMaxDefinitionSize, ' '));

    // Only the plain file survives. "planted" is missing even though both links lead to valid
    // JSON.
    EXPECT_EQ(ScanAll(), (std::map<std::string, std::string>{{"good", "1.0-alpha"}}));
}

TEST_F(DroppedInDefinitionTest, FolderThatIsALinkIsNotRead)
{
    WriteFile(mElsewhere / "d/planted.json", Definition("planted", "beta"));
    fs::create_directories(Etc());
    // products.d itself is a link here, so nothing under it is read, even though its target holds
    // a valid definition.
    fs::create_symlink(mElsewhere / "d", Etc() / "products.d");
    EXPECT_TRUE(ScanAll().empty());
}

TEST_F(DroppedInDefinitionTest, FirstRuleThatFindsAVersionWins)
{
    // products.json is read first: its rule for the same SKU comes before
    // the two of the maker's file, which would find another version.
    WriteFile(Etc() / "products.d/w.json",
              R"({"scanner": [{"name": "W", "sku": "w", "rules": [{"dpkg": "absent"},
                                                                   {"dpkg": "epsilon"}]}]})");
    WriteFile(Etc() / "products.json", Definition("w", "zeta"));
    // zeta, from products.json, is installed and comes first, so its version wins over epsilon's.
    EXPECT_EQ(ScanAll(), (std::map<std::string, std::string>{{"w", "1.0-zeta"}}));
    // With products.json gone, the maker's "absent" rule finds no package and the next rule,
    // epsilon, decides.
    fs::remove(Etc() / "products.json");
    // Without it the maker's first rule finds nothing and the second wins.
    EXPECT_EQ(ScanAll(), (std::map<std::string, std::string>{{"w", "1.0-epsilon"}}));
}
