#include "Sha256Sink.h"

namespace Korvane
{
namespace ReleaseCheck
{

// The buffer is a member, built after the stream: handed over once it exists.
Sha256Sink::Sha256Sink() : std::ostream(nullptr)
{
    rdbuf(&mBuffer);
}

std::streamsize Sha256Sink::Buffer::xsputn(const char* data, std::streamsize count)
{
    mDigest.Update(data, static_cast<std::size_t>(count));
    mSize += count;
    return count;
}

Sha256Sink::Buffer::int_type Sha256Sink::Buffer::overflow(int_type character)
{
    if (traits_type::eq_int_type(character, traits_type::eof()))
        return traits_type::not_eof(character);
    const char byte = traits_type::to_char_type(character);
    xsputn(&byte, 1);
    return character;
}

Sha256Sink::Buffer::pos_type Sha256Sink::Buffer::seekoff(off_type offset,
                                                         std::ios_base::seekdir direction,
                                                         std::ios_base::openmode which)
{
    // Only asking where the stream stands is supported: nothing can be rewritten.
    if (offset == 0 && direction == std::ios_base::cur && (which & std::ios_base::out))
        return pos_type(mSize);
    return pos_type(off_type(-1));
}

} // namespace ReleaseCheck
} // namespace Korvane
