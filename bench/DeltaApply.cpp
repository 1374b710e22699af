// delta_apply METHOD SEED PATCH PAYLOAD_SIZE PAYLOAD_SHA256 [OUTPUT]
//
// Applies one patch with the updater's own appliers (METHOD "zstd" or
// "bsdiff"), checks the result's size and SHA-256, and writes it to OUTPUT
// when given. bench/delta_bench.py runs it under wait4() for its CPU time
// and peak RSS, beside the Debian tools doing the same (bspatch, zstd -d).
#include "delta/BsdiffPatch.h"
#include "delta/ZstdPatch.h"

#include <fstream>
#include <iostream>
#include <string>

namespace
{
std::string ReadWhole(const char* path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 6 || argc > 7)
    {
        std::cerr << "usage: delta_apply zstd|bsdiff SEED PATCH PAYLOAD_SIZE PAYLOAD_SHA256 "
                     "[OUTPUT]\n";
        return 2;
    }
    const std::string method = argv[1];
    const std::string seed = ReadWhole(argv[2]);
    const std::string patch = ReadWhole(argv[3]);
    const Korvane::Delta::PayloadTarget target{std::stoull(argv[4]), argv[5]};
    std::string payload;
    std::string error;
    const bool applied =
        method == "zstd" ? Korvane::Delta::ZstdPatch::Apply(seed, patch, target, payload, error)
                         : Korvane::Delta::BsdiffPatch::Apply(seed, patch, target, payload, error);
    if (!applied)
    {
        std::cerr << "delta_apply: the patch " << error << "\n";
        return 1;
    }
    if (argc == 7)
        std::ofstream(argv[6], std::ios::binary)
            .write(payload.data(), static_cast<std::streamsize>(payload.size()));
    return 0;
}
