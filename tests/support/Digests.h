#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace Korvane
{
namespace Testing
{

// Reference digests for tests, in lower-case hex. They come from POCO, not
// from the OpenSSL code the engine uses, so a test never checks the engine's
// digest against itself.
std::string Md5Of(const std::string& bytes);
std::string Sha256Of(const std::string& bytes);
std::string Md5OfFile(const boost::filesystem::path& file);

} // namespace Testing
} // namespace Korvane
