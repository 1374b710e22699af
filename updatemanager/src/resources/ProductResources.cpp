/*
 * Checks the envelope of a resource server answer and keeps its first resource as the product's
 * properties. Init reads 'total' strictly and compares it with the number of 'resources' elements.
 * It sets mValid only when they match and are non-zero; each failure path logs on "update_manager"
 * and leaves a user-facing reason in mProblem. Show prints the kept properties as an indented
 * tree.
 */
#include "resources/ProductResources.h"

#include "basictools/logger/CLog.h"

#include <boost/property_tree/exceptions.hpp>

#include <cstdint>
#include <exception>
#include <iostream>
#include <sstream>
#include <typeinfo>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
// "total" as the property tree would convert it to int32_t (one integer,
// white space around it allowed), raising the same errors.
int32_t ReadTotal(const boost::property_tree::ptree& answer)
{
    // 'total' is read as a string and converted here, so " 3 " is accepted while "3x", "" or a
    // value beyond int32_t throws ptree_bad_data.
    const std::string text = answer.get<std::string>("total");
    std::istringstream in(text);
    int32_t total = 0;
    in >> total;
    // Trailing white space is skipped only after a clean read; if anything else is left, eof stays
    // unset and the check below throws.
    if (!in.fail() && !in.eof())
        in >> std::ws;
    if (in.fail() || !in.eof())
        throw boost::property_tree::ptree_bad_data(std::string("conversion of data to type \"") +
                                                       typeid(int32_t).name() + "\" failed",
                                                   text);
    return total;
}

template <typename... Parts> void Log(ELogLevel level, const Parts&... parts)
{
    CSingleton<CLog>::getInstance()->buildLog("update_manager", level, parts...);
}
} // namespace

ProductResources::ProductResources(const boost::property_tree::ptree& answer)
{
    Init(answer);
}

void ProductResources::Init(const boost::property_tree::ptree& answer)
{
    mProblem.clear();
    try
    {
        const int32_t total = ReadTotal(answer);
        const boost::property_tree::ptree resources = answer.get_child("resources");
        const size_t count = resources.size();
        if (count == 0)
        {
            Log(eLogWarning, "Resource is empty");
            mProblem = "its 'resources' is empty";
        }
        else if (total >= 0 && count == static_cast<size_t>(total))
        {
            mValid = true;
            mProductProperties = resources.front().second;
        }
        else
        {
            Log(eLogError, "Invalid resources: ", "got ", count, " while ", "total indicates ",
                total);
            // For example, total 2 with one element gives "its 'total' says 2 but 'resources'
            // holds 1".
            mProblem = "its 'total' says " + std::to_string(total) + " but 'resources' holds " +
                       std::to_string(count);
        }
    }
    catch (const boost::property_tree::ptree_bad_path& error)
    {
        Log(eLogError, "Error in resource parsing: ", error.what());
        mProblem = "it has no member '" +
                   error.path<boost::property_tree::ptree::path_type>().dump() + "'";
    }
    catch (const boost::property_tree::ptree_bad_data& error)
    {
        Log(eLogError, "Error in resource parsing: ", error.what());
        mProblem = "its 'total' is not a number";
    }
    catch (const std::exception& error)
    {
        Log(eLogError, "Error in resource parsing: ", error.what());
        mProblem = std::string("it is malformed (") + error.what() + ")";
    }
    catch (...)
    {
        Log(eLogError, "Unknown error in resource parsing");
        mProblem = "it is malformed";
    }
}

std::string ProductResources::CreatePath(std::string sku, std::string platform, std::string version)
{
    // The parts are joined verbatim: ("ab", "linux", "1.2") gives
    // "/api/resources/soft/ab/linux/1.2".
    return "/api/resources/soft/" + sku + "/" + platform + "/" + version;
}

void ProductResources::Show() const
{
    Show("", mProductProperties, 0);
}

void ProductResources::Show(const std::string& key, const boost::property_tree::ptree& tree,
                            int depth) const
{
    // Each depth adds one space of indent; a node prints as "+key : data {", then its children one
    // level deeper, then "}".
    const std::string indent(static_cast<size_t>(depth), ' ');
    std::cout << indent << "+" << key << " : " << tree.data() << " {" << std::endl;
    for (const auto& [childKey, child] : tree)
        Show(childKey, child, depth + 1);
    std::cout << indent << "}" << std::endl;
}

} // namespace UpdateManager
} // namespace Korvane
