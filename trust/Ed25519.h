#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Korvane
{
namespace Trust
{

using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;
using Blake2b512Hash = std::array<uint8_t, 64>;

// True when `signature` is `key`'s Ed25519 signature of the bytes (OpenSSL,
// pure Ed25519 as minisign uses it). False for any failure.
bool VerifyEd25519(const Ed25519PublicKey& key, const Ed25519Signature& signature,
                   const void* message, std::size_t size);

// BLAKE2b with a 64-byte output, what minisign signs for its "ED" signatures.
// False when OpenSSL cannot compute it.
bool Blake2b512(const void* message, std::size_t size, Blake2b512Hash& hash);

} // namespace Trust
} // namespace Korvane
