/*
 * Computes lower-case hex MD5 and SHA-256 digests with POCO's engines, of a byte string or of a
 * file whose whole contents are read first.
 */
#include "support/Digests.h"

#include "support/TempDirectory.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <Poco/SHA2Engine.h>

namespace Korvane
{
namespace Testing
{

std::string Md5Of(const std::string& bytes)
{
    Poco::MD5Engine md5;
    md5.update(bytes);
    return Poco::DigestEngine::digestToHex(md5.digest());
}

std::string Sha256Of(const std::string& bytes)
{
    // SHA_256 selects the 32-byte variant, so the hex text is 64 characters long.
    Poco::SHA2Engine sha256(Poco::SHA2Engine::SHA_256);
    sha256.update(bytes);
    return Poco::DigestEngine::digestToHex(sha256.digest());
}

std::string Md5OfFile(const boost::filesystem::path& file)
{
    return Md5Of(ReadFile(file));
}

} // namespace Testing
} // namespace Korvane
