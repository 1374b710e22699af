/*
 * Fills a product record from one resource of a server answer, after checking that the resource
 * names the expected SKU. Required members are read with throwing property-tree lookups and
 * optional ones with an empty default. Each property-tree error becomes a user-facing reason in
 * mProblem. Create clears mProblem on entry, so it only ever describes the last call.
 */
#include "resources/ProductDescriptionFactory.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/exceptions.hpp>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <limits>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
// A byte count: one unsigned decimal number, white space around it allowed;
// 0 for anything else.
uint64_t ParseSize(const std::string& text)
{
    // The text is trimmed first, so " 42 " parses as 42, while an empty or non-digit text such as
    // "-1" or "4 2" gives 0.
    const std::string digits = boost::algorithm::trim_copy(text);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
        return 0;
    uint64_t value = 0;
    for (const char digit : digits)
    {
        const uint64_t next = static_cast<uint64_t>(digit - '0');
        // This stops before value * 10 + next would pass the uint64_t maximum, so a 21-digit
        // number yields 0 instead of a wrapped value.
        if (value > (std::numeric_limits<uint64_t>::max() - next) / 10)
            return 0;
        value = value * 10 + next;
    }
    return value;
}
} // namespace

bool ProductDescriptionFactory::Create(const std::string& sku, std::string localVersion,
                                       const boost::property_tree::ptree& resource,
                                       ProductDescription& product)
{
    mProblem.clear();
    try
    {
        const std::string described = resource.get<std::string>("product_sku");
        if (described != sku)
        {
            mProblem = "its 'product_sku' is '" + described + "'";
            return false;
        }
        product.mSku = sku;
        product.mLocalVersion = std::move(localVersion);
        product.mName = resource.get<std::string>("name");
        product.mPermalink = resource.get<std::string>("permalink");
        product.mVersion = resource.get<std::string>("version");
        product.mProductPage = resource.get<std::string>("links.product_page.href", "");
        // A resource without a product-page link falls back to the required 'resources_site_link';
        // if that is absent too, the whole call fails.
        if (product.mProductPage.empty())
            product.mProductPage = resource.get<std::string>("resources_site_link");
        product.mPlatformMinVersion = resource.get<std::string>("platform_min_version", "");
        product.mPlatformMaxVersion = resource.get<std::string>("platform_max_version", "");
        product.mPlatformDisplayVersion = resource.get<std::string>("platform_display_version", "");
        // The size is parsed leniently, so an unreadable size becomes 0 instead of failing the
        // record.
        product.mSize = ParseSize(resource.get<std::string>("size", ""));
        product.mChecksum = resource.get<std::string>("checksum", "");
        product.mSha256 = resource.get<std::string>("sha256", "");
        return true;
    }
    catch (const boost::property_tree::ptree_bad_path& error)
    {
        std::cout << error.what() << std::endl;
        mProblem = "its resource has no member '" +
                   error.path<boost::property_tree::ptree::path_type>().dump() + "'";
        return false;
    }
    catch (const boost::property_tree::ptree_error& error)
    {
        std::cout << error.what() << std::endl;
        mProblem = std::string("its resource is malformed (") + error.what() + ")";
        return false;
    }
}

} // namespace UpdateManager
} // namespace Korvane
