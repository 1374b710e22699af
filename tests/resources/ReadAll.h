#pragma once

#include "resources/HttpClient.h"

#include <cstddef>
#include <sstream>
#include <string>

namespace Korvane
{
namespace Testing
{

// `size` bytes of the alphabet over and over: a body whose every cut or
// misplaced range shows in a comparison.
inline std::string Resource(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// Everything the client's current transfer still hands over.
inline std::string ReadAll(UpdateManager::HttpClient& client)
{
    std::ostringstream sink;
    while (client.HasBytesToRead())
        client.Read(sink);
    return sink.str();
}

} // namespace Testing
} // namespace Korvane
