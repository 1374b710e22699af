// The cost of checking a signed answer: SignatureVerifier::Verify on a
// ~2 KiB message with a minisign signature, hashed ("ED", the default) and
// legacy ("Ed"), and the pieces it is made of (BLAKE2b-512 of the message,
// one Ed25519 check, the key store lookup through a parse of the text).
//
//   build/bench/verify_bench
//
// The key pair and the signatures are made at start-up with OpenSSL in
// minisign's layout (the tests check that layout against the real minisign).
#include "trust/Ed25519.h"
#include "trust/SignatureVerifier.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using Korvane::Trust::MinisignPublicKey;
using Korvane::Trust::SignatureVerifier;
using Korvane::Trust::TrustedKeyStore;

namespace
{
// Appends release entries until the text reaches 2000 bytes, then closes the array. Size is
// checked before each append, so the result is a little over 2000 bytes.
std::string AnswerMessage()
{
    std::string message = "{\"sku\": \"korvane-demo\", \"releases\": [";
    for (int i = 0; message.size() < 2000; ++i)
        message += "{\"version\": \"1.0." + std::to_string(i) +
                   "\", \"url\": \"https://example.invalid/a.tgz\"}, ";
    return message + "{}]}\n";
}

std::string Base64(const std::vector<uint8_t>& bytes)
{
    // EVP_EncodeBlock writes 4 characters per 3 input bytes, padding the last group, and then a
    // NUL. For the 42-byte key line, (42 + 2) / 3 * 4 + 1 = 57.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    // Cutting to the returned count drops the NUL: 56 characters for 42 bytes.
    text.resize(static_cast<std::size_t>(written));
    return text;
}

// Every setup failure ends the process with status 1 before any benchmark runs.
void Fail(const char* what)
{
    std::cerr << "verify_bench: " << what << "\n";
    std::exit(1);
}

// A maker's key pair and what it signs, in minisign's formats.
class Signer
{
  public:
    // A fresh key pair is generated on each run, so the signatures differ between runs.
    Signer() : mKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free)
    {
        if (!mKey)
            Fail("cannot make an Ed25519 key");
    }

    // Public key bytes: the two algorithm letters, the 8-byte key id and the 32-byte raw key, 42
    // bytes in all, then base64.
    std::string PublicKeyLine() const
    {
        std::vector<uint8_t> bytes{'E', 'd'};
        bytes.insert(bytes.end(), kKeyId.begin(), kKeyId.end());
        std::array<uint8_t, 32> raw{};
        std::size_t size = raw.size();
        if (EVP_PKEY_get_raw_public_key(mKey.get(), raw.data(), &size) != 1)
            Fail("cannot read the public key");
        bytes.insert(bytes.end(), raw.begin(), raw.end());
        return Base64(bytes);
    }

    // Hashed mode signs the 64-byte BLAKE2b-512 digest of the message and is tagged "ED". Legacy
    // mode signs the message bytes and is tagged "Ed". In both modes a second, global signature
    // covers the first signature followed by the trusted comment text.
    std::string SignatureText(const std::string& message, bool legacy) const
    {
        std::vector<uint8_t> signedBytes(message.begin(), message.end());
        if (!legacy)
        {
            Korvane::Trust::Blake2b512Hash hash;
            Korvane::Trust::Blake2b512(message.data(), message.size(), hash);
            signedBytes.assign(hash.begin(), hash.end());
        }
        const std::vector<uint8_t> signature = Sign(signedBytes);
        std::vector<uint8_t> line{'E', static_cast<uint8_t>(legacy ? 'd' : 'D')};
        line.insert(line.end(), kKeyId.begin(), kKeyId.end());
        line.insert(line.end(), signature.begin(), signature.end());
        const std::string comment = "timestamp:1801353600\tfile:answer.json\thashed";
        std::vector<uint8_t> global(signature);
        global.insert(global.end(), comment.begin(), comment.end());
        // The four lines, in order: untrusted comment, signature line, trusted comment, global
        // signature.
        return "untrusted comment: signature from minisign secret key\n" + Base64(line) +
               "\ntrusted comment: " + comment + "\n" + Base64(Sign(global)) + "\n";
    }

  private:
    // Ed25519 is signed one-shot, with no digest named at init; the result is always 64 bytes.
    std::vector<uint8_t> Sign(const std::vector<uint8_t>& bytes) const
    {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
        std::vector<uint8_t> signature(64);
        std::size_t size = signature.size();
        if (!context ||
            EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, mKey.get()) != 1 ||
            EVP_DigestSign(context.get(), signature.data(), &size, bytes.data(), bytes.size()) != 1)
            Fail("cannot sign");
        return signature;
    }

    // The same id goes into the public key line and into both signatures, so the store lookup
    // finds the key.
    static constexpr std::array<uint8_t, 8> kKeyId{0x53, 0x80, 0xc2, 0x04, 0xe0, 0xaa, 0x30, 0xb1};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> mKey;
};

struct Material
{
    // Members are initialised in declaration order, so the message and the signer exist before the
    // two signature texts are made from them.
    std::string mMessage = AnswerMessage();
    Signer mSigner;
    TrustedKeyStore mStore;
    std::string mHashedSignature = mSigner.SignatureText(mMessage, false);
    std::string mLegacySignature = mSigner.SignatureText(mMessage, true);

    Material()
    {
        std::string error;
        // Parsing the key line through the project's own parser, then verifying both signatures
        // once, makes sure every timed Verify call measures an accepted signature.
        const auto key = MinisignPublicKey::FromBase64(mSigner.PublicKeyLine(), error);
        if (!key)
            Fail(error.c_str());
        mStore.Add(*key);
        const SignatureVerifier verifier(mStore);
        for (const std::string* signature : {&mHashedSignature, &mLegacySignature})
        {
            const auto verdict = verifier.Verify(mMessage, *signature);
            if (!verdict.mValid)
                Fail(verdict.mReason.c_str());
        }
    }
};

const Material& TheMaterial()
{
    // Built once, on first use, so key generation and signing stay outside every timed loop.
    static const Material material;
    return material;
}

void BM_VerifyHashed(benchmark::State& state)
{
    const Material& material = TheMaterial();
    const SignatureVerifier verifier(material.mStore);
    for (auto _ : state)
        benchmark::DoNotOptimize(verifier.Verify(material.mMessage, material.mHashedSignature));
    // The label prints the message size next to the timing.
    state.SetLabel(std::to_string(material.mMessage.size()) + " byte message");
}
BENCHMARK(BM_VerifyHashed);

void BM_VerifyLegacy(benchmark::State& state)
{
    const Material& material = TheMaterial();
    const SignatureVerifier verifier(material.mStore);
    for (auto _ : state)
        benchmark::DoNotOptimize(verifier.Verify(material.mMessage, material.mLegacySignature));
}
BENCHMARK(BM_VerifyLegacy);

// Everything but the two Ed25519 checks: the signature refused at once for
// an unknown key after a full parse.
void BM_ParseOnly(benchmark::State& state)
{
    const Material& material = TheMaterial();
    const TrustedKeyStore empty;
    // The empty store makes the lookup fail, so only the parse and the lookup are timed.
    const SignatureVerifier verifier(empty);
    for (auto _ : state)
        benchmark::DoNotOptimize(verifier.Verify(material.mMessage, material.mHashedSignature));
}
BENCHMARK(BM_ParseOnly);

void BM_Blake2b512(benchmark::State& state)
{
    const Material& material = TheMaterial();
    // The hash buffer is reused each iteration; DoNotOptimize on it keeps the compiler from
    // dropping the computation.
    Korvane::Trust::Blake2b512Hash hash;
    for (auto _ : state)
    {
        Korvane::Trust::Blake2b512(material.mMessage.data(), material.mMessage.size(), hash);
        benchmark::DoNotOptimize(hash);
    }
}
BENCHMARK(BM_Blake2b512);
} // namespace

BENCHMARK_MAIN();
