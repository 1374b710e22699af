/*
 * Parses the resource server's command line into ResourceServerOptions as name and value pairs. It
 * then checks that a root is given and that TLS is either fully configured or absent. Usage
 * supplies the text shown after a parse error.
 */
#include "ResourceServerOptions.h"

#include <Poco/NumberParser.h>

namespace Korvane
{
namespace ResourceServer
{

const char* ResourceServerOptions::Usage()
{
    return "usage: resource-server --root DIR [--host 127.0.0.1] [--port 8723]\n"
           "                       [--tls-cert FILE --tls-key FILE]\n";
}

std::optional<ResourceServerOptions>
ResourceServerOptions::Parse(int argc, const char* const argv[], std::string& error)
{
    ResourceServerOptions options;
    for (int index = 1; index < argc; ++index)
    {
        const std::string name = argv[index];
        // Every option takes a value, so a lone last argument is an error even when it is not a
        // known option.
        if (index + 1 >= argc)
        {
            error = "missing value for " + name;
            return std::nullopt;
        }
        // A repeated option overwrites the earlier value.
        const std::string value = argv[++index];
        if (name == "--root")
            options.mRoot = value;
        else if (name == "--host")
            options.mHost = value;
        else if (name == "--tls-cert")
            options.mTlsCertificate = value;
        else if (name == "--tls-key")
            options.mTlsKey = value;
        else if (name == "--port")
        {
            unsigned port = 0;
            // tryParseUnsigned rejects signs and non-digits. The upper bound keeps the narrowing
            // to uint16_t exact: 70000 is refused rather than wrapping.
            if (!Poco::NumberParser::tryParseUnsigned(value, port) || port > 65535)
            {
                error = "bad port: " + value;
                return std::nullopt;
            }
            options.mPort = static_cast<uint16_t>(port);
        }
        else
        {
            error = "unknown option: " + name;
            return std::nullopt;
        }
    }
    if (options.mRoot.empty())
    {
        error = "--root is required";
        return std::nullopt;
    }
    if (options.mTlsCertificate.empty() != options.mTlsKey.empty())
    {
        error = "--tls-cert and --tls-key go together";
        return std::nullopt;
    }
    return options;
}

} // namespace ResourceServer
} // namespace Korvane
