// The project's MD5Digest against OpenSSL's MD5 (EVP_md5) on the same bytes
// in memory, in the 64 KiB pieces the download path hands over; both must
// give the same digest.
//
//   build/bench/md5_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "resources/MD5Digest.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

namespace
{
// Each timed digest covers 64 MiB: 64u << 20 is 67,108,864 bytes, which split into 1,024 pieces of
// kPieceSize.
constexpr std::size_t kDataSize = 64u << 20;
// 64u << 10 is 65,536 bytes, the most that one Update or EVP_DigestUpdate call receives.
constexpr std::size_t kPieceSize = 64u << 10;

const std::string& Data()
{
    // The function-local static builds the buffer once, on the first call, so calls inside the
    // timed loops only return a reference; the fixed seed 5 gives the same bytes on every run.
    static const std::string data = []
    {
        std::mt19937 generator(5);
        std::string bytes(kDataSize, '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(generator());
        return bytes;
    }();
    return data;
}

std::string ProjectMd5(const std::string& data)
{
    Korvane::UpdateManager::MD5Digest digest;
    for (std::size_t offset = 0; offset < data.size(); offset += kPieceSize)
        digest.Update(data.data() + offset, std::min(kPieceSize, data.size() - offset));
    return digest.HexDigest();
}

std::string OpenSslMd5(const std::string& data)
{
    // The deleter frees the context on every return path.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
    for (std::size_t offset = 0; offset < data.size(); offset += kPieceSize)
        EVP_DigestUpdate(context.get(), data.data() + offset,
                         std::min(kPieceSize, data.size() - offset));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // For MD5 `length` comes back as 16, so the loop yields 32 hex characters.
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i)
    {
        // `pair` holds two lowercase hex digits plus the terminating NUL that snprintf writes.
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

void CheckSameDigest()
{
    // A mismatch ends the process with status 1 before any timing is reported.
    if (ProjectMd5(Data()) != OpenSslMd5(Data()))
    {
        std::fprintf(stderr, "md5_bench: the two digests differ\n");
        std::exit(1);
    }
}

void BM_ProjectMD5Digest(benchmark::State& state)
{
    CheckSameDigest();
    for (auto _ : state)
        benchmark::DoNotOptimize(ProjectMd5(Data()));
    // Reporting bytes lets the library print throughput per second alongside the time.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}
BENCHMARK(BM_ProjectMD5Digest)->Unit(benchmark::kMillisecond);

void BM_OpenSslEvpMd5(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(OpenSslMd5(Data()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}
BENCHMARK(BM_OpenSslEvpMd5)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
